// The POSIX platform layer: the system's own TCP/IP stack described as the base provider's
// catalog, and sockets from socket(2).
#include "transport/platform.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Supplies the operations through which sockets are made: a fixed catalog filtered by protocol,
// non-blocking sockets and an error code kept per thread. A caller takes the current table from
// platform_get, asks for the catalog, asks again with a larger buffer if refused, then opens a
// socket.
const platform_guid PLATFORM_BASE_PROVIDER = {
    0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

namespace {
// Success does not clear it, so it is meaningful only just after a failed call on the same thread.
thread_local int last_err = 0;

struct catalog_row {
  int32_t family;
  int32_t type;
  int32_t protocol;
  const char* name;
};

const catalog_row kCatalog[] = {
    {AF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP/IP"},
    {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP/IP"},
    {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv6"},
    {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv6"},
};

bool wanted(const int32_t* protocols, int32_t protocol) {
  for (const int32_t* p = protocols; p && *p; ++p) {
    if (*p == protocol) return true;
  }
  return false;
}

int posix_enum_protocols(const int32_t* protocols, platform_protocol_info* buf, uint32_t* buf_len) {
  uint32_t count = 0;
  for (const catalog_row& row : kCatalog) count += wanted(protocols, row.protocol) ? 1 : 0;
  // Sized before anything is written: with TCP and UDP wanted, four rows match, and a shorter
  // buffer gets the four-row size back in *buf_len, which _GetBaseProviderInfo uses to grow its
  // buffer and retry.
  uint32_t need = count * static_cast<uint32_t>(sizeof(platform_protocol_info));
  if (!buf_len || *buf_len < need || !buf) {
    if (buf_len) *buf_len = need;
    last_err = PLATFORM_ENOBUFS;
    return -1;
  }
  uint32_t i = 0;
  for (const catalog_row& row : kCatalog) {
    if (!wanted(protocols, row.protocol)) continue;
    platform_protocol_info* info = &buf[i];
    memset(info, 0, sizeof *info);
    info->provider_id = PLATFORM_BASE_PROVIDER;
    info->address_family = row.family;
    info->socket_type = row.type;
    info->protocol = row.protocol;
    // Numbers follow the rows returned, not the table: with UDP alone wanted, UDP/IP gets 1001 and
    // UDP/IPv6 1002.
    info->catalog_id = 1001 + i;
    strncpy(info->name, row.name, sizeof info->name - 1);
    ++i;
  }
  return static_cast<int>(count);
}

platform_socket posix_plain_socket(int32_t family, int32_t type, int32_t protocol) {
  // Setting close-on-exec in the call itself leaves no moment when a child started by another
  // thread could inherit the socket.
  int s = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (s < 0) last_err = errno;
  return s;
}

platform_socket posix_socket_on_provider(int32_t family, int32_t type, int32_t protocol,
                                         const platform_protocol_info*) {
  // There is one provider per family here: the system's stack.
  return posix_plain_socket(family, type, protocol);
}

int posix_last_error() { return last_err; }

int posix_close_socket(platform_socket s) { return close(s); }

const platform_ops kPosixOps = {posix_enum_protocols, posix_socket_on_provider, posix_plain_socket,
                                posix_last_error, posix_close_socket};
const platform_ops* current_ops = &kPosixOps;
}  // namespace

const platform_ops* platform_get(void) { return current_ops; }

// Only the pointer is kept, so a replacement table must outlive its use; null restores the
// system's.
void platform_set(const platform_ops* ops) { current_ops = ops ? ops : &kPosixOps; }

#endif  // !_WIN32
