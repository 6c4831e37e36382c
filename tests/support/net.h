// The test clients' socket calls, spelled once for POSIX and Windows: the same tests open, poll,
// tune and close their loopback sockets through these on both systems.  A socket is an int (a
// SOCKET fits one on 32-bit Windows; INVALID_SOCKET becomes -1).
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal for a write to a peer that has gone
#endif
#define SHUT_WR SD_SEND
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pt {

// A TCP socket for 127.0.0.1, blocking and not inherited by child processes; -1 on failure.
int net_socket();
// The same of any family (AF_INET6 for ::1).
int net_socket_of(int family);
int net_close(int fd);
// setsockopt with the option value as any pointer (Windows takes a char pointer).
int net_setsockopt(int fd, int level, int name, const void* value, size_t length);
// A bound on how long one send may block.
void net_send_timeout(int fd, int ms);
// Discards what the socket still has to send and resets the connection when it is closed.
void net_linger_reset(int fd);
// Waits until the socket is readable: >0 ready, 0 time-out, -1 error (EINTR retried).
int net_wait_readable(int fd, int timeout_ms);
// A non-blocking socket of any family and type, for a replaced socket-creation table; -1 on failure.
int net_raw_socket(int family, int type, int protocol);
// The socket under an event-library handle's descriptor.
inline int net_fd(uv_os_fd_t fd) {
#if defined(_WIN32)
  return static_cast<int>(reinterpret_cast<intptr_t>(fd));
#else
  return fd;
#endif
}
// An integer socket option's value, or -1.
int net_getsockopt_int(int fd, int level, int name);
// The last socket call's error as an errno value (ECONNRESET, EPIPE, EAGAIN, EINTR...).
int net_errno();

}  // namespace pt
