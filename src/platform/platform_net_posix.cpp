// The POSIX side of the socket helpers: Linux TCP keep-alive options, sendmsg without SIGPIPE,
// the socket buffer options and the thread's signal mask.
#include "platform/platform_net.h"

#if !defined(_WIN32)

#include <errno.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/uio.h>
#include <time.h>

namespace {
// Each socket helper turns the event library's TCP handle into its descriptor, gives up when there
// is none, and then makes the system call itself; only the per-connection options go through the
// event library. The SIGPIPE pair works on the calling thread's mask instead, and the caller's
// state carries the old mask from block to restore.
int fd_of(uv_tcp_t* stream, int* fd) {
  uv_os_fd_t os_fd;
  if (!stream || uv_fileno(reinterpret_cast<uv_handle_t*>(stream), &os_fd) != 0) return -1;
  *fd = os_fd;
  return 0;
}
}  // namespace

bool platform_listener_tcp_options(uv_tcp_t* listener) {
  int fd;
  if (fd_of(listener, &fd) != 0) return false;
  // A silent peer is given up after about 720 + 10 * 1 = 730 seconds. The chain below stops at the
  // first refused option, so true means that all five were set.
  const int one = 1, idle = static_cast<int>(kTcpKeepaliveIdleSec), interval = 1, count = 10;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

void platform_conn_tcp_options(uv_tcp_t* stream) {
  uv_tcp_keepalive(stream, 1, kTcpKeepaliveIdleSec);
  uv_tcp_nodelay(stream, 1);
}

ssize_t platform_send_now(uv_tcp_t* stream, const uv_buf_t* bufs, int count) {
  int fd;
  if (fd_of(stream, &fd) != 0 || count < 1 || count > kSendNowParts) {
    errno = 0;
    return -1;
  }
  struct iovec iov[kSendNowParts];
  for (int i = 0; i < count; ++i) iov[i] = {bufs[i].base, bufs[i].len};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

int platform_get_sockbuf(uv_tcp_t* stream, bool send_side, void* value, int32_t* length) {
  int fd;
  if (fd_of(stream, &fd) != 0 || !value || !length || *length < 0) return -1;
  socklen_t len = static_cast<socklen_t>(*length);
  int r = getsockopt(fd, SOL_SOCKET, send_side ? SO_SNDBUF : SO_RCVBUF, value, &len);
  if (r == 0) *length = static_cast<int32_t>(len);
  return r;
}

int platform_set_sockbuf(uv_tcp_t* stream, bool send_side, const void* value, int32_t length) {
  int fd;
  if (fd_of(stream, &fd) != 0 || length < 0) return -1;
  return setsockopt(fd, SOL_SOCKET, send_side ? SO_SNDBUF : SO_RCVBUF, value, static_cast<socklen_t>(length));
}

void platform_sigpipe_block(platform_sigpipe_state* state) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &state->old_set);
}

void platform_sigpipe_restore(const platform_sigpipe_state* state) {
  sigset_t pipe_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  // A SIGPIPE that was already blocked before stays pending, as it may not come from the loop.
  // Otherwise it is consumed before the mask is restored, since unblocking would deliver it; the
  // zero timeout keeps this from waiting.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&state->old_set, SIGPIPE)) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &state->old_set, nullptr);
}

#endif  // !_WIN32
