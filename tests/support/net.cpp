/*
 * Wraps the socket calls of Winsock and POSIX so that callers see one int descriptor, one -1 for
 * failure and errno-style error codes. Each system has its own set of definitions, and only the
 * linger setting is shared, built on net_setsockopt. On Windows each function that creates a
 * socket starts Winsock first, so the others rely on a descriptor made that way. net_errno reads
 * the last error, so ask before another socket call replaces it.
 */
#include "support/net.h"

#include <mutex>

namespace pt {

#if defined(_WIN32)

namespace {
void start_winsock() {
  // Threads that arrive together wait here until the one startup has finished; nothing undoes it
  // later.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}
}  // namespace

int net_socket() {
  start_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int net_socket_of(int family) {
  start_winsock();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

int net_close(int fd) { return closesocket(static_cast<SOCKET>(fd)); }

int net_raw_socket(int family, int type, int protocol) {
  start_winsock();
  // Overlapped I/O must be requested at creation, unlike non-blocking mode, which is set
  // afterwards.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}

int net_getsockopt_int(int fd, int level, int name) {
  // Boolean options may come back as a single byte: the rest must read as zero.
  int value = 0;
  int len = sizeof value;
  if (getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return value;
}

int net_setsockopt(int fd, int level, int name, const void* value, size_t length) {
  return setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value),
                    static_cast<int>(length));
}

void net_send_timeout(int fd, int ms) {
  // Winsock takes this option as a DWORD of milliseconds, not a timeval.
  DWORD value = static_cast<DWORD>(ms);
  net_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

int net_wait_readable(int fd, int timeout_ms) {
  WSAPOLLFD p = {static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeout_ms);
}

int net_errno() {
  switch (WSAGetLastError()) {
    case WSAECONNRESET:
    // A local abort and a peer's reset read as the same error, so callers test for one value.
    case WSAECONNABORTED: return ECONNRESET;
    case WSAESHUTDOWN: return EPIPE;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    default: return EIO;
  }
}

#else

int net_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int net_socket_of(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int net_close(int fd) { return ::close(fd); }

int net_raw_socket(int family, int type, int protocol) {
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int net_getsockopt_int(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

int net_setsockopt(int fd, int level, int name, const void* value, size_t length) {
  return setsockopt(fd, level, name, value, static_cast<socklen_t>(length));
}

void net_send_timeout(int fd, int ms) {
  // Splits into seconds and microseconds: 2500 ms gives {2, 500000}. Zero means no limit.
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int net_wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // A hang-up or socket error also counts as ready, so the next read may return 0 or fail.
  return r;
}

int net_errno() { return errno; }

#endif

void net_linger_reset(int fd) {
  struct linger lg = {1, 0};
  net_setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

}  // namespace pt
