// Socket creation on the base TCP/IP provider, falling back to ordinary sockets.  The provider
// description is looked up once per family and process and cached.
#include "transport/socket.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "portico.h"

namespace {
enum lookup_state { NOT_LOOKED_UP = 0, FOUND = 1, FAILED = 2 };

struct provider_entry {
  int state;
  platform_protocol_info* info;  // owned by the cache, never freed
};

// Index 0: IPv4, 1: IPv6.  The mutex makes each family's lookup happen once and be read whole.
std::mutex cache_mutex;
provider_entry cache[2];

bool same_guid(const platform_guid& a, const platform_guid& b) { return memcmp(&a, &b, sizeof a) == 0; }

const int32_t kProtocolFilter[] = {IPPROTO_TCP, IPPROTO_UDP, 0};
}  // namespace

// Copies the last catalog entry that describes a stream socket of the family on the base provider.
bool _GetBaseProviderInfo(int32_t family, platform_protocol_info* out) {
  const platform_ops* ops = platform_get();
  uint32_t len = 8192;
  platform_protocol_info* buf = nullptr;
  int count;
  for (;;) {
    void* grown = realloc(buf, len ? len : 1);
    if (!grown) {
      free(buf);
      return false;
    }
    buf = static_cast<platform_protocol_info*>(grown);
    memset(buf, 0, len);
    uint32_t asked = len;
    count = ops->enum_protocols(kProtocolFilter, buf, &len);
    if (count >= 0) break;
    if (ops->last_error() != PLATFORM_ENOBUFS || len <= asked) {
      free(buf);
      return false;
    }
  }
  bool found = false;
  for (int i = 0; i < count; ++i) {
    const platform_protocol_info& info = buf[i];
    if (info.address_family == family && info.socket_type == SOCK_STREAM &&
        same_guid(info.provider_id, PLATFORM_BASE_PROVIDER)) {
      *out = info;
      found = true;
    }
  }
  free(buf);
  return found;
}

platform_socket CreateNonLSPSocket(int32_t family) {
  const platform_ops* ops = platform_get();
  const platform_protocol_info* info = nullptr;
  int slot = family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1;
  if (slot >= 0) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    provider_entry& entry = cache[slot];
    if (entry.state == NOT_LOOKED_UP) {
      platform_protocol_info* found = static_cast<platform_protocol_info*>(calloc(1, sizeof *found));
      if (found && _GetBaseProviderInfo(family, found)) {
        entry.info = found;
        entry.state = FOUND;
      } else {
        free(found);
        entry.state = FAILED;
        http_log_internal(1, "CreateNonLSPSocket, _GetBaseProviderInfo fail, af=%d, type=%d", family, SOCK_STREAM);
      }
    }
    if (entry.state == FOUND) info = entry.info;
  }

  platform_socket s = ops->socket_on_provider(family, SOCK_STREAM, IPPROTO_TCP, info);
  if (s != PLATFORM_INVALID_SOCKET) return s;
  http_log_internal(1, "CreateNonLSPSocket, WSASocket fail, af=%d, type=%d, protocol=%d, info=0x%p, err=%d", family,
                    SOCK_STREAM, IPPROTO_TCP, static_cast<const void*>(info), ops->last_error());
  s = ops->plain_socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s != PLATFORM_INVALID_SOCKET) return s;
  http_log_internal(1, "CreateNonLSPSocket, socket fail, af=%d, type=%d, protocol=%d, err=%d", family, SOCK_STREAM,
                    IPPROTO_TCP, ops->last_error());
  s = ops->plain_socket(family, SOCK_STREAM, 0);
  if (s != PLATFORM_INVALID_SOCKET) return s;
  http_log_internal(1, "CreateNonLSPSocket, socket fail, af=%d, type=%d, protocol=%d, err=%d", family, SOCK_STREAM,
                    0, ops->last_error());
  return PLATFORM_INVALID_SOCKET;
}

platform_socket _create_accept_socket(int32_t family) { return CreateNonLSPSocket(family); }

int32_t uv_client_tcp_init(uv_loop_t* loop, uv_tcp_t* handle, int32_t family) {
  if (!loop || !handle) return -1;
  platform_socket s = CreateNonLSPSocket(family);
  if (s == PLATFORM_INVALID_SOCKET) return -1;
  int err = uv_tcp_init(loop, handle);
  if (err) {
    http_log_internal(1, "uv_client_tcp_init, uv_tcp_init fail, ret=%d", err);
    platform_get()->close_socket(s);
    return err;
  }
  err = uv_tcp_open(handle, s);
  if (err) {
    http_log_internal(1, "uv_client_tcp_init, uv_tcp_open fail, ret=%d", err);
    platform_get()->close_socket(s);
    // The handle is registered with the loop: its memory may be reused only after this close
    // has completed on a turn of the loop.
    uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    return err;
  }
  return 0;
}

void socket_reset_provider_cache(void) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  for (provider_entry& entry : cache) {
    free(entry.info);
    entry.info = nullptr;
    entry.state = NOT_LOOKED_UP;
  }
}
