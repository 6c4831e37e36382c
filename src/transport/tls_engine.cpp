// The session record and what moves bytes and steps for it: the engine's output sink, input fed
// from the socket, socket writes of the engine's output, deferred socket reads, engine steps on
// the pool or the loop, and the loop's step queue that carries their completions and the
// operations' wake-ups to a later turn.  Nothing here decides whose turn it is (tls_session.cpp).
//
// Record steps of the TLS engine (reads and writes of application data) run on the loop thread:
// a record costs a few microseconds to encrypt or decrypt, far less than a round trip through the
// thread pool (a wake-up of a pool thread and one of the loop, each with a context switch).
// Handshakes, about a millisecond of CPU each, keep their place on the pool (tls_queue_step).
//
// A step runs at once, inside the call that asks for it; its completion is deferred to the
// loop's prepare phase, just before the loop next waits, so that callers see the same order as
// with a pool step: the completion never runs inside the call that queued the step.  Wake-ups
// (an operation asking for its turn on a later turn of the loop) go the same way, so that a
// request, its answer and the socket write of the answer take one pass of the loop and no timer.
#include "transport/tls_engine.h"

#include <assert.h>
#include <limits.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "portico.h"
#include "transport/tcp_conn.h"

namespace {

// A due timer carrying data: it runs on the loop's next turn.  0, or the libuv code with nothing
// armed (data stays the caller's).
int32_t arm_due_timer(uv_loop_t* loop, void* data, uv_timer_cb cb) {
  uv_timer_t* handle = zalloc<uv_timer_t>();
  if (!handle) return UV_ENOMEM;
  int err = uv_timer_init(loop, handle);
  if (err) {
    free(handle);
    return err;
  }
  handle->data = data;
  err = uv_timer_start(handle, cb, 0, 0);
  if (err) uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  return err;
}

uv_stream_t* stream_of(tcp_conn* conn) { return reinterpret_cast<uv_stream_t*>(conn->stream); }
}  // namespace

// ---- session output ----------------------------------------------------------------------------

namespace {
// The write BIO of every session: appends the engine's records to the session's out_buf, so that
// they reach the socket without a copy through a memory BIO.
int sink_write(BIO* bio, const char* data, int len) {
  ssl_session* s = static_cast<ssl_session*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (s->out_taken == s->out_len && !s->out_inflight) s->out_len = s->out_taken = 0;
  size_t need = static_cast<size_t>(s->out_len) + static_cast<size_t>(len);
  if (need > s->out_buf.len) {
    // Never while the socket still writes from it: the engine would fail rather than move it.
    if (s->out_inflight || need > UINT32_MAX) return -1;
    size_t cap = s->out_buf.len ? s->out_buf.len * 2 : TLS_CHUNK_SIZE + 1024;
    if (cap < need) cap = need;
    char* grown = static_cast<char*>(realloc(s->out_buf.base, cap));
    if (!grown) return -1;
    s->out_buf = uv_buf_init(grown, static_cast<unsigned>(cap));
  }
  memcpy(s->out_buf.base + s->out_len, data, static_cast<size_t>(len));
  s->out_len += static_cast<uint32_t>(len);
  return len;
}

long sink_ctrl(BIO* bio, int cmd, long, void*) {
  ssl_session* s = static_cast<ssl_session*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: return static_cast<long>(s->out_len - s->out_taken);
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

BIO_METHOD* g_sink;
uv_once_t sink_once = UV_ONCE_INIT;
void make_sink() {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "portico session output");
  if (m && BIO_meth_set_write(m, sink_write) == 1 && BIO_meth_set_ctrl(m, sink_ctrl) == 1) {
    g_sink = m;
  } else {
    BIO_meth_free(m);
  }
}
}  // namespace

// ---- record ------------------------------------------------------------------------------------

ssl_session* ssl_session_new(SSL_CTX* ctx) {
  if (!ctx) return nullptr;
  uv_once(&sink_once, make_sink);
  if (!g_sink) return nullptr;
  ssl_session* s = zalloc<ssl_session>();
  if (!s) return nullptr;
  s->ssl = SSL_new(ctx);
  s->rbio = BIO_new(BIO_s_mem());
  s->wbio = BIO_new(g_sink);
  if (!s->ssl || !s->rbio || !s->wbio) {
    BIO_free(s->rbio);
    BIO_free(s->wbio);
    SSL_free(s->ssl);
    free(s);
    ERR_clear_error();
    return nullptr;
  }
  BIO_set_data(s->wbio, s);
  BIO_set_init(s->wbio, 1);
  // From here on the engine owns both BIOs.  The server role is taken by SSL_accept.
  SSL_set_bio(s->ssl, s->rbio, s->wbio);
  // The engine's own record buffers (about 17 KiB each way) go back whenever they are empty: an
  // idle connection does not keep them (a response being sent keeps its write buffer, see
  // https_send).
  SSL_set_mode(s->ssl, SSL_MODE_RELEASE_BUFFERS);
  return s;
}

void ssl_session_free(ssl_session* session) {
  if (!session) return;
  // No closure alert: the engine is never asked to shut down; the socket just closes.
  SSL_free(session->ssl);
  free(session->out_buf.base);
  free(session->plain_buf.base);
  free(session);
}

int _openssl_is_fatal_error(int err) {
  switch (err) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT: return 0;
    default: return 1;
  }
}

void tls_error_text(int err, char* text, size_t size) {
  memset(text, 0, size);
  ERR_error_string_n(static_cast<unsigned long>(err), text, size - 1);
}

// ---- wake-ups, steps and socket moves ------------------------------------------------------------

void _ssl_on_alloc(uv_handle_t*, size_t, uv_buf_t* buf) {
  // Read callbacks never overlap on a loop thread, and none keeps the bytes past its return.
  static thread_local char t_input[65536];
  *buf = uv_buf_init(t_input, sizeof t_input);
}

int32_t tls_defer_read(tcp_conn* conn, ssize_t nread, const uv_buf_t* buf, uv_timer_cb cb) {
  tls_read_result* item = zalloc<tls_read_result>();
  if (!item) return UV_ENOMEM;
  item->nread = nread;
  item->conn = conn;
  if (nread > 0) {
    item->buf = uv_buf_init(static_cast<char*>(malloc(static_cast<size_t>(nread))), static_cast<unsigned>(nread));
    if (!item->buf.base) {
      free(item);
      return UV_ENOMEM;
    }
    memcpy(item->buf.base, buf->base, static_cast<size_t>(nread));
  }
  int32_t err = arm_due_timer(conn->stream->loop, item, cb);
  if (err) {
    free(item->buf.base);
    free(item);
    return err;
  }
  tcp_conn_hold(conn);
  return 0;
}

bool tls_take_read(uv_timer_t* handle, tls_read_result* out) {
  tls_read_result* item = static_cast<tls_read_result*>(handle->data);
  assert(item);  // each deferred read is taken once: its hold drops here
  *out = *item;
  free(item);
  handle->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  if (tcp_conn_drop(out->conn)) return true;
  free(out->buf.base);
  return false;
}

int32_t tls_feed(ssl_session* s, const char* data, size_t len, const char* retry_fmt, const char* fail_fmt) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  for (;;) {
    int r = BIO_write(s->rbio, data, n);
    if (r > 0) return 0;
    if (!BIO_should_retry(s->rbio)) {
      http_log_internal(1, fail_fmt, r);
      return r;
    }
    http_log_internal(1, retry_fmt, r);
  }
}

int32_t tls_take_output(ssl_session* s) {
  uint32_t n = s->out_len - s->out_taken;
  if (n == 0) return 0;
  s->out_ptr = s->out_buf.base + s->out_taken;
  s->out_taken = s->out_len;
  return static_cast<int32_t>(n);
}

namespace {
void _on_out_written(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  assert(conn->session->out_inflight);  // the write's hold is still taken: its callback drops it
  conn->session->out_inflight = false;
  conn->session->write_done(req, status);
}

void _on_direct_write_done(uv_work_t* req, int) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  _on_out_written(&conn->write_req, 0);
}

// The socket is full and the peer may not read for a long time: what this wait does not need goes
// back.  The ciphertext being written stays in out_buf; the plaintext stage (already encrypted,
// unless the engine must be retried with it) is made again when the next part comes.
void release_while_blocked(ssl_session* s) {
  if (s->staged == 0 && s->held == 0 && s->plain_buf.base) {
    free(s->plain_buf.base);
    s->plain_buf = uv_buf_init(nullptr, 0);
  }
}
}  // namespace

int32_t tls_write_out(tcp_conn* conn, int32_t n, uv_write_cb cb) {
  ssl_session* s = conn->session;
  // One socket write at a time: out_buf must not move or be rewritten under the one in flight.
  assert(n > 0 && !s->out_inflight);
  uv_buf_t buf = uv_buf_init(const_cast<char*>(s->out_ptr), static_cast<unsigned>(n));
  conn->write_req.data = conn;
  s->write_done = cb;
  // Straight to the socket while it takes everything: a queued write would cost the loop a change
  // of the socket's poll registration for each one.  The completion still comes on a later turn.
  int done = uv_try_write(stream_of(conn), &buf, 1);
  if (done == n) {
    conn->write_queued = false;
    int err = tls_queue_done(conn, _on_direct_write_done);
    if (err == 0) s->out_inflight = true;
    return err;
  }
  if (done > 0) {
    buf.base += done;
    buf.len -= static_cast<size_t>(done);
  }
  int err = uv_write(&conn->write_req, stream_of(conn), &buf, 1, _on_out_written);
  if (err) return err;
  s->out_inflight = true;
  tcp_conn_hold(conn);
  conn->write_queued = uv_stream_get_write_queue_size(stream_of(conn)) != 0;
  if (conn->write_queued) {
    release_while_blocked(s);
    if (conn->on_write_blocked) conn->on_write_blocked(conn->blocked_ctx);
  }
  return 0;
}

bool tls_handshakes_on_loop() {
  static const bool one = uv_available_parallelism() <= 1;
  return one;
}

namespace {
// Every step's completion passes here: the session's one work request is free again before the
// operation goes on (and may queue the next step).
void run_after(ssl_session* s, int status) {
  assert(s->stepping);
  s->stepping = false;
  s->step_after(&s->work_req, status);
}

void _on_pool_step_done(uv_work_t* req, int status) {
  run_after(static_cast<tcp_conn*>(req->data)->session, status);
}
}  // namespace

int32_t tls_queue_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work) {
  ssl_session* s = conn->session;
  assert(!s->stepping);  // the session has one work request
  s->work_req.data = conn;
  s->step_after = after_work;
  tcp_conn_hold(conn);
  int err = uv_queue_work(conn->stream->loop, &s->work_req, work, _on_pool_step_done);
  if (err) {
    tcp_conn_drop(conn);
    return err;
  }
  s->stepping = true;
  return 0;
}

void tls_stop_reading(tcp_conn* conn) {
  if (!conn->reading) return;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(conn->stream));
  conn->reading = false;
}

// ---- the loop's step queue ------------------------------------------------------------------------

namespace {

struct step_queue {
  uv_loop_t* loop;
  uv_prepare_t prepare;
  uv_idle_t idle;     // active while entries wait for the next pass: the loop must not wait then
  int open_handles;   // handles of the record not yet closed (it goes with the last)
  ssl_session* head;  // completed steps whose completions have not run, in the order they ran
  ssl_session* tail;
  tls_wake* wake_head;  // wake-ups, in the order they were asked for
  tls_wake* wake_tail;
  bool running;      // completions are being run (the queue must not close under them)
  step_queue* next;  // the thread's other queues (one per loop run on this thread)
};

// Loops run on the thread that created them; their queues are found from there.
thread_local step_queue* t_queues;

void _on_queue_closed(uv_handle_t* handle) {
  step_queue* q = static_cast<step_queue*>(handle->data);
  if (--q->open_handles == 0) free(q);
}

// A queue with nothing waiting lets its loop end.
void release_if_idle(step_queue* q) {
  if (q->head || q->wake_head || q->running) return;
  for (step_queue** p = &t_queues; *p; p = &(*p)->next) {
    if (*p == q) {
      *p = q->next;
      break;
    }
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&q->prepare), _on_queue_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&q->idle), _on_queue_closed);
}

void _on_idle(uv_idle_t* handle) { uv_idle_stop(handle); }

void _on_prepare(uv_prepare_t* handle) {
  step_queue* q = static_cast<step_queue*>(handle->data);
  uv_prepare_stop(handle);
  // One pass runs what was queued before it began.  What its entries queue in turn (the next part
  // of a large send whose socket took the last one at once, say) waits for the next pass, after
  // the loop has looked at its sockets again: one connection cannot keep the loop to itself.
  q->running = true;
  ssl_session* s = q->head;
  q->head = q->tail = nullptr;
  tls_wake* w = q->wake_head;
  q->wake_head = q->wake_tail = nullptr;
  while (s) {
    // The completion may free the connection and its session: take the link first.
    ssl_session* next = s->batch_next;
    s->batch_next = nullptr;
    run_after(s, 0);
    s = next;
  }
  while (w) {
    // The callback may post this wake-up again, or free the connection it belongs to.
    tls_wake* next = w->next;
    tcp_conn* conn = w->conn;
    void (*cb)(tcp_conn*) = w->cb;
    assert(w->queued);  // its hold is taken: dropped here, once
    w->next = nullptr;
    w->queued = false;
    if (tcp_conn_drop(conn)) cb(conn);
    w = next;
  }
  q->running = false;
  if (q->head || q->wake_head) {
    uv_prepare_start(&q->prepare, _on_prepare);
    uv_idle_start(&q->idle, _on_idle);
    return;
  }
  release_if_idle(q);
}

step_queue* queue_of(uv_loop_t* loop) {
  for (step_queue** p = &t_queues; *p; p = &(*p)->next) {
    step_queue* q = *p;
    if (q->loop != loop) continue;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&q->prepare))) return q;
    // Closed from outside (a loop torn down with everything on it): forget it, start afresh.
    *p = q->next;
    break;
  }
  step_queue* q = zalloc<step_queue>();
  if (!q) return nullptr;
  if (uv_prepare_init(loop, &q->prepare) != 0) {
    free(q);
    return nullptr;
  }
  uv_idle_init(loop, &q->idle);  // cannot fail on an open loop
  q->open_handles = 2;
  q->loop = loop;
  q->prepare.data = q;
  q->idle.data = q;
  q->next = t_queues;
  t_queues = q;
  return q;
}

// Appends an entry to a singly linked list with a tail pointer.
template <class T>
void append(T** head, T** tail, T* entry, T* T::*next) {
  if (*tail) {
    (*tail)->*next = entry;
  } else {
    *head = entry;
  }
  *tail = entry;
}

// The loop's queue, its prepare handle started when this is the first entry.  Null on failure.
step_queue* queue_for(uv_loop_t* loop, int* err) {
  step_queue* q = queue_of(loop);
  *err = UV_ENOMEM;
  if (!q) return nullptr;
  *err = 0;
  if (!q->head && !q->wake_head && !q->running) {
    *err = uv_prepare_start(&q->prepare, _on_prepare);
    if (*err) {
      release_if_idle(q);
      return nullptr;
    }
  }
  return q;
}
}  // namespace

int32_t tls_post_wakeup(tcp_conn* conn, tls_wake* w, void (*cb)(tcp_conn*)) {
  if (w->queued) return UV_EBUSY;
  int err;
  step_queue* q = queue_for(conn->stream->loop, &err);
  if (!q) return err;
  *w = tls_wake{nullptr, conn, cb, true};
  append(&q->wake_head, &q->wake_tail, w, &tls_wake::next);
  tcp_conn_hold(conn);
  return 0;
}

int32_t tls_queue_done(tcp_conn* conn, uv_after_work_cb after) {
  int err;
  step_queue* q = queue_for(conn->stream->loop, &err);
  if (!q) return err;
  ssl_session* s = conn->session;
  assert(!s->stepping);  // the session has one work request
  s->work_req.data = conn;
  s->step_after = after;
  s->batch_next = nullptr;
  s->stepping = true;
  append(&q->head, &q->tail, s, &ssl_session::batch_next);
  tcp_conn_hold(conn);
  return 0;
}

int32_t tls_queue_record_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work) {
  conn->session->work_req.data = conn;
  work(&conn->session->work_req);
  return tls_queue_done(conn, after_work);
}
