// The POSIX platform layer: the system's own TCP/IP stack described as the base provider's
// catalog, and sockets from socket(2).
#include "platform/platform.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#include <sys/syscall.h>
#endif

const platform_guid PLATFORM_BASE_PROVIDER = {
    0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

namespace {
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
    info->catalog_id = 1001 + i;
    strncpy(info->name, row.name, sizeof info->name - 1);
    ++i;
  }
  return static_cast<int>(count);
}

platform_socket posix_plain_socket(int32_t family, int32_t type, int32_t protocol) {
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

void platform_set(const platform_ops* ops) { current_ops = ops ? ops : &kPosixOps; }

// Not in a thread-sanitizer build: it tracks descriptors by number and learns of their release
// through the C library only, while the event library closes sockets with the raw system call;
// the duplicate socket a waiting send watches then takes a number that looks like another loop
// thread's socket.  Bodies go through the chunk reads there.
int64_t platform_send_file(int sock, int file, int64_t* offset, uint32_t len) {
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
  off_t off = static_cast<off_t>(*offset);
  ssize_t n;
  do {
    n = sendfile(sock, file, &off, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  *offset = static_cast<int64_t>(off);
  return n;
#else
  (void)sock;
  (void)file;
  (void)offset;
  (void)len;
  return -ENOSYS;
#endif
}

#if defined(__linux__) && defined(__x86_64__) && !defined(SYS_cachestat)
#define SYS_cachestat 451  // Linux 6.5; older headers do not name it
#endif

// Cannot tell in a thread-sanitizer build, where nothing is sent from a file (see above).
int platform_file_cached(int file, int64_t offset, uint32_t len) {
#if defined(__linux__) && defined(SYS_cachestat) && !defined(__SANITIZE_THREAD__)
  // A system without the call says so once; then nobody asks again.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  struct {
    uint64_t off;
    uint64_t len;
  } range = {static_cast<uint64_t>(offset), len};
  struct {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
  } st = {};
  if (syscall(SYS_cachestat, file, &range, &st, 0) != 0) {
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return -1;
  }
  long page = sysconf(_SC_PAGESIZE);
  uint64_t first = static_cast<uint64_t>(offset) / static_cast<uint64_t>(page);
  uint64_t last = (static_cast<uint64_t>(offset) + len - 1) / static_cast<uint64_t>(page);
  return st.nr_cache >= last - first + 1 ? 1 : 0;
#else
  (void)file;
  (void)offset;
  (void)len;
  return -1;
#endif
}

int platform_dup_socket(int sock) { return fcntl(sock, F_DUPFD_CLOEXEC, 0); }

int platform_stream_socket(uv_os_fd_t fd) { return fd; }

int64_t platform_send_more(int sock, const char* data, size_t len) {
  ssize_t n;
  do {
    n = send(sock, data, len, MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  return n;
}

void platform_close_dup(int fd) { close(fd); }

bool platform_file_identity(void) { return true; }

bool platform_can_send_file(void) {
#if defined(__linux__) && defined(SYS_cachestat) && !defined(__SANITIZE_THREAD__)
  // A kernel that knows the page-cache query refuses a bad descriptor; one that does not, the call.
  static const bool known = syscall(SYS_cachestat, -1, nullptr, nullptr, 0) != 0 && errno != ENOSYS;
  return known;
#else
  return false;
#endif
}

#endif  // !_WIN32
