// The Windows side of the socket helpers.  Keep-alive times are set with SIO_KEEPALIVE_VALS
// (the TCP_KEEPIDLE family does not exist everywhere), the direct send is the event library's
// non-blocking try, and there is no SIGPIPE to guard against.
#include "platform/platform_net.h"

#if defined(_WIN32)

#include <errno.h>
#include <mstcpip.h>

#include "portico.h"

namespace {
SOCKET socket_of(uv_tcp_t* stream) {
  uv_os_fd_t handle;
  if (!stream || uv_fileno(reinterpret_cast<uv_handle_t*>(stream), &handle) != 0) return INVALID_SOCKET;
  return reinterpret_cast<SOCKET>(handle);
}
}  // namespace

// Sockets accepted through AcceptEx do not take the listener's keep-alive times: every connection
// sets its own.
bool platform_listener_tcp_options(uv_tcp_t*) { return false; }

void platform_conn_tcp_options(uv_tcp_t* stream) {
  SOCKET s = socket_of(stream);
  if (s != INVALID_SOCKET) {
    const BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    struct tcp_keepalive vals = {1, kTcpKeepaliveIdleSec * 1000u, 1000u};
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr) != 0)
      http_log_internal(1, "platform_conn_tcp_options, SIO_KEEPALIVE_VALS fail, err=%d", WSAGetLastError());
  }
  uv_tcp_nodelay(stream, 1);
}

ssize_t platform_send_now(uv_tcp_t* stream, const uv_buf_t* bufs, int count) {
  int n = uv_try_write(reinterpret_cast<uv_stream_t*>(stream), bufs, static_cast<unsigned>(count));
  if (n >= 0) return n;
  errno = n == UV_EAGAIN ? EAGAIN : EPIPE;
  return -1;
}

int platform_get_sockbuf(uv_tcp_t* stream, bool send_side, void* value, int32_t* length) {
  SOCKET s = socket_of(stream);
  if (s == INVALID_SOCKET || !value || !length || *length < 0) return -1;
  int len = *length;
  if (getsockopt(s, SOL_SOCKET, send_side ? SO_SNDBUF : SO_RCVBUF, static_cast<char*>(value), &len) != 0) return -1;
  *length = len;
  return 0;
}

int platform_set_sockbuf(uv_tcp_t* stream, bool send_side, const void* value, int32_t length) {
  SOCKET s = socket_of(stream);
  if (s == INVALID_SOCKET || length < 0) return -1;
  return setsockopt(s, SOL_SOCKET, send_side ? SO_SNDBUF : SO_RCVBUF, static_cast<const char*>(value), length) == 0
             ? 0
             : -1;
}

void platform_sigpipe_block(platform_sigpipe_state*) {}

void platform_sigpipe_restore(const platform_sigpipe_state*) {}

#endif  // _WIN32
