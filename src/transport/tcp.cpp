// The plain TCP transport: sends straight to the socket (a head and its body in one system call),
// receives into the caller's buffer or one lent by the pool, file sends from the kernel.
#include "transport/tcp.h"

#include <errno.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "platform/platform.h"
#include "platform/platform_net.h"
#include "portico.h"
#include "transport/tcp_conn.h"

namespace {
// A connection's own completion handle is gone: it no longer refers to the record.
void _on_conn_handle_closed(uv_handle_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  free(handle);
  tcp_conn_drop(conn);
}

// The receive check handle, part of the record, is closed: its hold goes.
void _on_recv_check_closed(uv_handle_t* handle) { tcp_conn_drop(static_cast<tcp_conn*>(handle->data)); }

// The accept's completion rides on the connection's receive check handle: the handle holds the
// record and is closed by tcp_conn_free, so a completion that runs finds the connection alive.
void _tcp_accept_notify(uv_check_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  uv_check_stop(handle);
  tcp_accept_notify_result(conn, TRANSPORT_OK);
}

void _tcp_send_result(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  if (status != 0) {
    http_log_internal(1, "_tcp_send_result, fail, status=%d, msg=%s", status, uv_strerror(status));
    _tcp_send_notify_result(conn, TRANSPORT_ERR_WRITE);
    return;
  }
  _tcp_send_notify_result(conn, TRANSPORT_OK);
}

// A send that went out whole at once completes from the next turn, like any other.  A due timer
// runs first in that turn, ahead of the calls queued meanwhile, as the event library's own write
// completions do: a response queued behind this one finds the connection free.
void _tcp_send_done_now(uv_timer_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  if (handle != conn->send_timer) uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  if (!tcp_conn_drop(conn)) return;
  _tcp_send_notify_result(conn, TRANSPORT_OK);
}

// Writes straight to the socket while the event library has nothing queued: a write that goes out
// whole this way completes without touching the stream's poll registration.  Returns the bytes
// sent (the rest goes through the event library's write queue), or -1 with errno set (0 when
// nothing could be tried this way).
ssize_t send_direct(tcp_conn* conn, const uv_buf_t* bufs, int count) {
  if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->stream)) != 0) {
    errno = 0;
    return -1;
  }
  return platform_send_now(conn->stream, bufs, count);
}

// Sends that went out whole complete from the next turn, all of a loop's from one timer (the
// loop's data): a timer per send would cost two operations on the loop's timer heap each, at the
// heap's root, whose depth grows with the connections' own timers.  The completions run in the
// order the sends went out, in the timer phase, as those of separate timers did.
struct send_completions {
  uv_timer_t timer;
  list_node due;  // tcp_conn.due_link
};

void _on_completions_closed(uv_handle_t* handle) { free(handle->data); }

void _on_sends_due(uv_timer_t* timer) {
  send_completions* sc = static_cast<send_completions*>(timer->data);
  // Sends completed by these callbacks wait for the next turn: the batch is taken first.
  list_node batch;
  list_init(&batch);
  if (!list_empty(&sc->due)) {
    batch.next = sc->due.next;
    batch.prev = sc->due.prev;
    batch.next->prev = &batch;
    batch.prev->next = &batch;
    list_init(&sc->due);
  }
  while (!list_empty(&batch)) {
    list_node* node = batch.next;
    tcp_conn* conn = list_entry(node, tcp_conn, due_link);
    list_remove(node);
    node->next = node->prev = nullptr;
    if (!tcp_conn_drop(conn)) continue;
    _tcp_send_notify_result(conn, TRANSPORT_OK);
  }
}

// What an ended loop's data names: its sends complete through timers of their own.
char loop_ended;

send_completions* completions_of(uv_loop_t* loop) {
  if (loop->data == &loop_ended) return nullptr;
  if (loop->data) return static_cast<send_completions*>(loop->data);
  send_completions* sc = zalloc<send_completions>();
  if (!sc) return nullptr;
  if (uv_timer_init(loop, &sc->timer) != 0) {
    free(sc);
    return nullptr;
  }
  sc->timer.data = sc;
  list_init(&sc->due);
  loop->data = sc;
  return sc;
}

uv_timer_t* new_timer(tcp_conn* conn) {
  uv_timer_t* timer = zalloc<uv_timer_t>();
  if (!timer || uv_timer_init(conn->stream->loop, timer) != 0) {
    free(timer);
    return nullptr;
  }
  timer->data = conn;
  return timer;
}

// Completes a send from the next turn (its bytes are out, or kept back as the held head).
int32_t complete_soon(tcp_conn* conn, uv_buf_t buf, void* ctx, transport_send_cb cb) {
  send_completions* sc = conn->due_link.next ? nullptr : completions_of(conn->stream->loop);
  if (sc) {
    if (list_empty(&sc->due)) uv_timer_start(&sc->timer, _on_sends_due, 0, 0);
    list_insert_tail(&sc->due, &conn->due_link);
    tcp_conn_hold(conn);
    conn->send_ctx = ctx;
    conn->send_buf = buf;
    conn->send_cb = cb;
    return TRANSPORT_OK;
  }
  // Already due (a caller that did not wait for it), or no shared timer to be had.
  if (!conn->send_timer) {
    conn->send_timer = new_timer(conn);
    if (conn->send_timer) tcp_conn_hold(conn);  // the handle's own hold, dropped when it closes
  }
  uv_timer_t* timer = conn->send_timer;
  // A completion still due (a caller that did not wait for it) gets a handle of its own.
  if (timer && uv_is_active(reinterpret_cast<uv_handle_t*>(timer))) timer = new_timer(conn);
  if (!timer) {
    http_log_internal(1, "tcp_send, uv_write fail");
    return TRANSPORT_ERR_WRITE;
  }
  uv_timer_start(timer, _tcp_send_done_now, 0, 0);
  tcp_conn_hold(conn);
  conn->send_ctx = ctx;
  conn->send_buf = buf;
  conn->send_cb = cb;
  return TRANSPORT_OK;
}

void _on_flush_written(uv_write_t* req, int) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  free(req);
  tcp_conn_drop(conn);  // a failure shows in the connection's next write or read
}

void _tcp_on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  // Reading stays on between receives (stopping and restarting it costs two epoll_ctl calls per
  // request); bytes that arrive while nobody receives are left in the kernel.
  if (!conn->recv_cb || conn->async_recv) {
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  conn->refused_reads = 0;
  if (!conn->recv_buf.base && conn->recv_pool) tcp_conn_lend_recv_buf(conn);
  *buf = conn->recv_buf;
}

void _tcp_recv_async_result(uv_check_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  uv_check_stop(handle);
  conn->async_recv = nullptr;
  ssize_t nread = conn->deferred_nread;

  int32_t result = TRANSPORT_OK;
  if (nread > 0) {
    conn->nread = static_cast<int32_t>(nread);
  } else if (nread == UV_EOF) {
    conn->nread = 0;  // the peer's orderly close: a successful receive of 0 bytes
  } else {
    http_log_internal(1, "_tcp_recv_recv_result, fail, nread=%d, msg=%s", static_cast<int>(nread),
                      uv_strerror(static_cast<int>(nread)));
    result = TRANSPORT_ERR_READ;
  }
  _tcp_recv_notify_result(conn, result);
}

// The check handle that carries the accept's and each receive's completion to the check phase,
// made at first use and kept for the connection's life; null when it cannot be made.
uv_check_t* recv_check_of(tcp_conn* conn) {
  if (conn->recv_check) return conn->recv_check;
  uv_check_t* check = &conn->own_check;
  if (uv_check_init(conn->stream->loop, check) != 0) return nullptr;
  check->data = conn;
  conn->recv_check = check;
  tcp_conn_hold(conn);  // the handle's own hold, dropped when it closes
  return check;
}

void _tcp_recv_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  tcp_conn* conn = static_cast<tcp_conn*>(stream->data);
  // 0 is the event library's "nothing to read after all" (a spurious wake-up), not a result:
  // keep waiting for the real one.
  if (nread == 0) {
    tcp_conn_return_recv_buf(conn);
    return;
  }
  // With a receive waiting, no buffer means none could be allocated: that receive fails below.
  if (nread == UV_ENOBUFS && (!conn->recv_cb || conn->async_recv)) {
    // Nobody receives now (see _tcp_on_alloc).  A keep-alive client often sends its next request
    // before the completion of our last write has handed the connection back: give that one turn
    // of the loop, then stop reading until the next receive starts.
    if (++conn->refused_reads >= 2) {
      uv_read_stop(stream);
      conn->reading = false;
      conn->refused_reads = 0;
    }
    return;
  }
  if (nread < 0) {
    uv_read_stop(stream);
    conn->reading = false;
  }
  // Each receive delivers the result of exactly one read: an undelivered one is replaced.
  if (conn->async_recv) http_log_internal(1, "_tcp_recv_recv_result, async_recv is not NULL.");
  // The receiver is called after the event library's read callback has returned, never from
  // inside it, so that it may start the next receive or release the connection.  The read
  // callback runs in the loop's poll phase; a check handle runs right after that phase, without
  // the system call that a wake-up handle would cost per receive.
  if (!recv_check_of(conn) || uv_check_start(conn->recv_check, _tcp_recv_async_result) != 0) {
    http_log_internal(1, "_tcp_recv_recv_result, uv_async_send fail");
    return;
  }
  platform_check_started(stream->loop);
  conn->deferred_nread = nread;
  conn->async_recv = conn->recv_check;
}

// The send poll's duplicate socket goes once the watcher no longer uses it.
void _on_send_poll_closed(uv_handle_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  platform_close_dup(conn->send_poll_fd);
  free(handle);
  tcp_conn_drop(conn);
}

void _on_send_file_writable(uv_poll_t* poll, int status, int) {
  tcp_conn* conn = static_cast<tcp_conn*>(poll->data);
  uv_os_fd_t fd;
  int64_t n = -EBADF;
  if (status == 0 && conn->stream && uv_fileno(reinterpret_cast<uv_handle_t*>(conn->stream), &fd) == 0)
    n = platform_send_file(platform_stream_socket(fd), conn->send_file, &conn->send_file_offset,
                           conn->send_file_left);
  if (status == 0 && n == -EAGAIN) return;  // woken early: wait on
  if (n > 0 && static_cast<uint64_t>(n) < conn->send_file_left) {
    conn->send_file_left -= static_cast<uint32_t>(n);
    return;
  }
  uv_poll_stop(poll);
  conn->write_queued = false;
  if (!tcp_conn_drop(conn)) return;
  int32_t result = TRANSPORT_OK;
  if (n == 0) {
    result = TRANSPORT_ERR_FILE;
  } else if (n < 0) {
    http_log_internal(1, "_tcp_send_result, fail, status=%d, msg=%s", status ? status : static_cast<int>(n),
                      uv_strerror(status ? status : static_cast<int>(n)));
    result = TRANSPORT_ERR_WRITE;
  }
  conn->send_file_left = 0;
  _tcp_send_notify_result(conn, result);
}

// Waits for the socket to take the rest of a file send (POSIX only: no file send gets here on
// Windows, where platform_send_file declines).  The stream's own watcher cannot be
// asked (it serves the event library's write queue only), so a watcher of a duplicate socket
// does; the kernel reports the readiness of the one socket to both.
bool wait_send_file(tcp_conn* conn, int sock) {
  if (!conn->send_poll) {
    int dup = platform_dup_socket(sock);
    uv_poll_t* poll = dup >= 0 ? zalloc<uv_poll_t>() : nullptr;
    if (!poll || uv_poll_init(conn->stream->loop, poll, dup) != 0) {
      free(poll);
      if (dup >= 0) platform_close_dup(dup);
      return false;
    }
    poll->data = conn;
    conn->send_poll = poll;
    conn->send_poll_fd = dup;
    tcp_conn_hold(conn);  // the handle's own hold, dropped when it closes
  }
  return uv_poll_start(conn->send_poll, UV_WRITABLE, _on_send_file_writable) == 0;
}

ssize_t send_last(tcp_conn* conn, const char* data, uint32_t len) {
  if (!conn || !conn->stream || conn->send_cb || conn->held.len || len == 0) return -1;
  uv_buf_t buf = uv_buf_init(const_cast<char*>(data), len);
  return send_direct(conn, &buf, 1) == static_cast<ssize_t>(len) ? static_cast<ssize_t>(len) : -1;
}

void flush_held(tcp_conn* conn) {
  if (!conn || !conn->stream || conn->held.len == 0) return;
  uv_buf_t head = conn->held;
  conn->held = uv_buf_init(nullptr, 0);
  ssize_t sent = send_direct(conn, &head, 1);
  if (sent >= 0 && static_cast<size_t>(sent) == head.len) return;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != 0) return;  // seen by the next I/O
  size_t skip = sent > 0 ? static_cast<size_t>(sent) : 0;
  uv_buf_t rest = uv_buf_init(head.base + skip, static_cast<unsigned>(head.len - skip));
  // The connection's own write request stays free for the body; this write has one of its own.
  // Without one, the rest stays kept back and goes out in front of the next send.
  uv_write_t* req = zalloc<uv_write_t>();
  if (!req) {
    conn->held = rest;
    return;
  }
  req->data = conn;
  if (uv_write(req, reinterpret_cast<uv_stream_t*>(conn->stream), &rest, 1, _on_flush_written) != 0) {
    free(req);
    return;
  }
  tcp_conn_hold(conn);
}

// The owner let go: a head kept back is dropped, an undelivered receive result goes with its
// handle (its buffer goes back with the record's release), and a send completion still due will
// not run.
void release_handles(tcp_conn* conn) {
  conn->held = uv_buf_init(nullptr, 0);
  conn->async_recv = nullptr;
  if (conn->recv_check) {
    uv_close(reinterpret_cast<uv_handle_t*>(conn->recv_check), _on_recv_check_closed);
    conn->recv_check = nullptr;
  }
  if (conn->due_link.next) {
    list_remove(&conn->due_link);
    conn->due_link.next = conn->due_link.prev = nullptr;
    tcp_conn_drop(conn);  // the completion's hold: its callback never comes
  }
  if (conn->send_timer) {
    uv_timer_t* timer = conn->send_timer;
    conn->send_timer = nullptr;
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(timer))) {
      uv_timer_stop(timer);
      tcp_conn_drop(conn);  // the completion's hold: its callback never comes
    }
    uv_close(reinterpret_cast<uv_handle_t*>(timer), _on_conn_handle_closed);
  }
  if (conn->send_poll) {
    uv_poll_t* poll = conn->send_poll;
    conn->send_poll = nullptr;
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(poll))) {
      uv_poll_stop(poll);
      tcp_conn_drop(conn);  // the file send's hold: its completion never comes
    }
    uv_close(reinterpret_cast<uv_handle_t*>(poll), _on_send_poll_closed);
  }
}
}  // namespace

int32_t tcp_accept(tcp_conn* conn, void* ctx, transport_accept_cb cb) {
  if (!conn || !conn->stream || !cb) return TRANSPORT_ERR_ARGS;
  // A plain connection needs no set-up: report success once the connection callback that
  // called us has returned (accepts are started from the loop's poll phase).
  uv_check_t* check = recv_check_of(conn);
  if (!check || uv_check_start(check, _tcp_accept_notify) != 0) {
    http_log_internal(1, "tcp_accept, uv_async_send fail.");
    return TRANSPORT_ERR_SCHEDULE;
  }
  platform_check_started(conn->stream->loop);
  conn->accept_ctx = ctx;
  conn->accept_cb = cb;
  return TRANSPORT_OK;
}

namespace {
// The send itself: the head kept back (if any), the frame before, the data, the frame after, in
// one system call where the socket takes them.
int32_t send_parts(tcp_conn* conn, uv_buf_t before, uv_buf_t buf, uv_buf_t after, void* ctx, transport_send_cb cb) {
  uv_buf_t bufs[kSendNowParts];
  int count = 0;
  if (conn->held.len) bufs[count++] = conn->held;
  conn->held = uv_buf_init(nullptr, 0);
  if (before.len) bufs[count++] = before;
  bufs[count++] = buf;
  if (after.len) bufs[count++] = after;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += bufs[i].len;

  ssize_t sent = send_direct(conn, bufs, count);
  conn->write_queued = !(sent >= 0 && static_cast<size_t>(sent) == total);
  if (!conn->write_queued) return complete_soon(conn, buf, ctx, cb);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != 0) {
    // The peer has gone (reset, broken pipe): refuse at once rather than write again.
    http_log_internal(1, "tcp_send, uv_write fail");
    return TRANSPORT_ERR_WRITE;
  }
  // What the socket did not take goes through the event library's write queue.
  int first = 0;
  size_t skip = sent > 0 ? static_cast<size_t>(sent) : 0;
  while (skip >= bufs[first].len) skip -= bufs[first++].len;
  bufs[first].base += skip;
  bufs[first].len -= skip;
  conn->write_req.data = conn;
  int err = uv_write(&conn->write_req, reinterpret_cast<uv_stream_t*>(conn->stream), bufs + first,
                     static_cast<unsigned>(count - first), _tcp_send_result);
  if (err) {
    http_log_internal(1, "tcp_send, uv_write fail");
    return TRANSPORT_ERR_WRITE;
  }
  tcp_conn_hold(conn);
  conn->send_ctx = ctx;
  conn->send_buf = buf;
  conn->send_cb = cb;
  return TRANSPORT_OK;
}
}  // namespace

int32_t tcp_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  bool more = conn && conn->more_follows;
  if (conn) conn->more_follows = false;
  if (!conn || !conn->stream || !data || !cb || len == 0) {
    flush_held(conn);  // a head kept back still goes out as it would have without the wait
    return TRANSPORT_ERR_ARGS;
  }
  uv_buf_t buf = uv_buf_init(data, len);
  if (more && conn->held.len == 0 &&
      uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->stream)) == 0) {
    // A head whose body follows at once: keep it back and write both with one system call.
    int32_t r = complete_soon(conn, buf, ctx, cb);
    if (r == TRANSPORT_OK) conn->held = buf;
    return r;
  }
  return send_parts(conn, uv_buf_init(nullptr, 0), buf, uv_buf_init(nullptr, 0), ctx, cb);
}

int32_t tcp_send_framed(tcp_conn* conn, uv_buf_t before, char* data, uint32_t len, uv_buf_t after, void* ctx,
                        transport_send_cb cb) {
  // A framed piece is never a head whose body follows: tcp_send's checks, without the wait.
  if (conn) conn->more_follows = false;
  if (!conn || !conn->stream || !data || !cb || len == 0) return tcp_send(conn, data, len, ctx, cb);
  return send_parts(conn, before, uv_buf_init(data, len), after, ctx, cb);
}

int32_t tcp_send_file(tcp_conn* conn, int file, int64_t offset, uint32_t len, void* ctx, transport_send_cb cb) {
  if (conn) conn->more_follows = false;
  if (!conn || !conn->stream || file < 0 || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  uv_os_fd_t fd;
  if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->stream)) != 0 ||
      uv_fileno(reinterpret_cast<uv_handle_t*>(conn->stream), &fd) != 0)
    return TRANSPORT_DECLINED;
  int sock = platform_stream_socket(fd);
  if (sock < 0) return TRANSPORT_DECLINED;
  if (conn->held.len) {
    // The head kept back goes first, held in the socket for the file's bytes that follow.
    int64_t n = platform_send_more(sock, conn->held.base, conn->held.len);
    if (n < 0 && n != -EAGAIN && n != -ENOSYS) {
      conn->held = uv_buf_init(nullptr, 0);
      http_log_internal(1, "tcp_send, uv_write fail");
      return TRANSPORT_ERR_WRITE;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    conn->held.base += sent;
    conn->held.len -= sent;
    // What is left of the head goes out with the file's bytes through the data send.
    if (conn->held.len) return TRANSPORT_DECLINED;
  }
  int64_t n = platform_send_file(sock, file, &offset, len);
  if (n == -ENOSYS || n == -EINVAL) return TRANSPORT_DECLINED;  // nothing sent: the data send can
  if (n == 0) return TRANSPORT_ERR_FILE;
  if (n < 0 && n != -EAGAIN) {
    http_log_internal(1, "tcp_send, uv_write fail");
    return TRANSPORT_ERR_WRITE;
  }
  uv_buf_t done = uv_buf_init(nullptr, len);
  if (n == static_cast<int64_t>(len)) {
    conn->write_queued = false;
    return complete_soon(conn, done, ctx, cb);
  }
  // The socket is full: the rest goes when it takes more.
  if (!wait_send_file(conn, sock)) {
    http_log_internal(1, "tcp_send, uv_write fail");
    return TRANSPORT_ERR_WRITE;
  }
  conn->write_queued = true;
  conn->send_file = file;
  conn->send_file_offset = offset;
  conn->send_file_left = len - static_cast<uint32_t>(n > 0 ? n : 0);
  tcp_conn_hold(conn);
  conn->send_ctx = ctx;
  conn->send_buf = done;
  conn->send_cb = cb;
  return TRANSPORT_OK;
}

int32_t tcp_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  if (!conn || !conn->stream || (!buf && !conn->recv_pool) || !cb || len == 0) {
    http_log_internal(1, "_tcp_recv_notify_result, invalid args.");
    return TRANSPORT_ERR_ARGS;
  }
  if (conn->recv_cb || conn->async_recv) {
    // One receive at a time: the pending one keeps its buffer.
    http_log_internal(1, "tcp_recv, uv_read_start fail, ret=%d, msg=%s", UV_EALREADY, uv_strerror(UV_EALREADY));
    return TRANSPORT_ERR_READ;
  }
  conn->stream->data = conn;
  conn->recv_buf = uv_buf_init(buf, len);
  if (!conn->reading) {
    int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _tcp_on_alloc, _tcp_recv_recv_result);
    if (err) {
      http_log_internal(1, "tcp_recv, uv_read_start fail, ret=%d, msg=%s", err, uv_strerror(err));
      return TRANSPORT_ERR_READ;
    }
    conn->reading = true;
  }
  conn->recv_ctx = ctx;
  conn->recv_cb = cb;
  return TRANSPORT_OK;
}

const transport_ops tcp_transport = {
    tcp_accept,      tcp_send, tcp_recv, tcp_send_file,
    nullptr,          // setup: a plain connection needs none
    flush_held,       // flush
    release_handles,  // release
    nullptr,          // destroy: nothing of its own outlives the release
    nullptr,          // shared_free
    nullptr,          // shared
    false,            // handshakes
    tcp_send_framed,  // send_framed
    nullptr,          // finish: the body's length, coding or the close ends it
    nullptr,          // agreed_h2: a plain connection shows HTTP/2 by its first bytes
    send_last,        // send_now
};

void tcp_loop_end(uv_loop_t* loop) {
  send_completions* sc = loop->data == &loop_ended ? nullptr : static_cast<send_completions*>(loop->data);
  loop->data = &loop_ended;
  if (!sc) return;
  uv_close(reinterpret_cast<uv_handle_t*>(&sc->timer), _on_completions_closed);
}
