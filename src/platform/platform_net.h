// What the server and the transports need of the system's sockets beyond the event library:
// TCP options for accepted connections, a direct non-blocking send, the socket buffer sizes and
// the guard against SIGPIPE.  One implementation per system (platform_net_posix.cpp,
// platform_net_win.cpp); nothing above this header tests which system it runs on.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <uv.h>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

// Idle seconds before a connection's first TCP keep-alive probe, wherever keep-alive is set.
constexpr unsigned kTcpKeepaliveIdleSec = 720;

// Sets on the listening socket the TCP options accepted connections inherit (keep-alive after
// kTcpKeepaliveIdleSec, probes as the event library sets them, no Nagle delay).  False where connections do not
// inherit them: each connection then gets them from platform_conn_tcp_options.
bool platform_listener_tcp_options(uv_tcp_t* listener);
// Keep-alive after kTcpKeepaliveIdleSec and no Nagle delay on one connection.
void platform_conn_tcp_options(uv_tcp_t* stream);

// The most parts one direct send takes: a head kept back, a chunk's size line, the data and the
// line end after it.
constexpr int kSendNowParts = 4;
// Writes bufs straight to the socket without waiting (at most kSendNowParts of them).  The bytes taken, or -1 with errno set:
// EAGAIN/EWOULDBLOCK when the socket takes nothing now, 0 when no direct write could be tried,
// anything else when the peer has gone.
ssize_t platform_send_now(uv_tcp_t* stream, const uv_buf_t* bufs, int count);

// The send (SO_SNDBUF) or receive (SO_RCVBUF) buffer size of a connection, in the system's
// getsockopt/setsockopt form.  0, or -1 when the connection has no socket or the call failed.
int platform_get_sockbuf(uv_tcp_t* stream, bool send_side, void* value, int32_t* length);
int platform_set_sockbuf(uv_tcp_t* stream, bool send_side, const void* value, int32_t length);

// Where a write to a peer that has gone raises SIGPIPE, blocks it on the calling thread while a
// loop runs, and afterwards drops one that came meanwhile and restores the thread's mask.
struct platform_sigpipe_state {
#if !defined(_WIN32)
  sigset_t old_set;
#else
  int unused;
#endif
};
void platform_sigpipe_block(platform_sigpipe_state* state);
void platform_sigpipe_restore(const platform_sigpipe_state* state);

// A check handle runs right after the loop's poll phase.  On POSIX the event library calls the
// I/O callbacks inside that phase, so a check started from one runs in the same turn.  On Windows
// they run before the poll, which would then wait for the next event with the check still due:
// an empty completion packet makes that poll return at once.
#if defined(_WIN32)
inline void platform_check_started(uv_loop_t* loop) { PostQueuedCompletionStatus(loop->iocp, 0, 0, nullptr); }
#else
inline void platform_check_started(uv_loop_t*) {}
#endif
