// The TLS session record, the fatal-error test, and what the three TLS operations share: their
// wake-ups, pool steps, the end of every engine step, socket moves between BIOs and socket, and
// the turn-taking on one session.
#include <limits.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "transport/tls.h"
#include "transport/transport.h"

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

namespace {
// Fills the buffer with the error text of an SSL_get_error value.
void error_text(int err, char* text, size_t size) {
  memset(text, 0, size);
  ERR_error_string_n(static_cast<unsigned long>(err), text, size - 1);
}
}  // namespace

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

int32_t tls_queue_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work) {
  conn->session->work_req.data = conn;
  tcp_conn_hold(conn);
  int err = uv_queue_work(conn->stream->loop, &conn->session->work_req, work, after_work);
  if (err) tcp_conn_drop(conn);
  return err;
}

void tls_step_ended(uv_work_t* req, int status, const tls_step_end* end) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  ssl_session* s = conn->session;
  if (status != 0) {
    http_log_internal(1, end->failed_fmt, status, uv_strerror(status));
    end->complete(conn, TRANSPORT_ERR_TLS_STEP);
    return;
  }
  if (s->ret > 0) {
    end->done(conn);
    return;
  }
  if (_openssl_is_fatal_error(s->err)) {
    char text[128];
    error_text(s->err, text, sizeof text);
    end->fatal(conn, text);
    return;
  }
  int32_t n = tls_take_output(s);
  if (n > 0) {
    int err = tls_write_out(conn, n, end->written);
    if (err) {
      http_log_internal(1, end->write_fail_fmt, err, uv_strerror(err));
      end->complete(conn, TRANSPORT_ERR_WRITE);
    }
    return;
  }
  end->want_input(conn);
}

// ---- turn-taking ---------------------------------------------------------------------------------

namespace {
void start_next(tcp_conn* conn) {
  ssl_session* s = conn->session;
  if (s->owner != TLS_OP_NONE) return;
  // Accept before anything else; a send before a receive, so that a receive that keeps waiting
  // for the peer never holds a response back.
  static const tls_op order[] = {TLS_OP_ACCEPT, TLS_OP_SEND, TLS_OP_RECV};
  for (tls_op op : order) {
    if (!(s->waiting & op)) continue;
    s->waiting = static_cast<uint8_t>(s->waiting & ~op);
    s->owner = op;
    if (op == TLS_OP_ACCEPT) {
      s->turns->accept(conn);
    } else if (op == TLS_OP_SEND) {
      if (!s->turns->send(conn)) {
        s->owner = TLS_OP_NONE;
        continue;
      }
    } else {
      s->turns->recv(conn);
    }
    return;
  }
}
}  // namespace

void tls_request_turn(tcp_conn* conn, tls_op op) {
  ssl_session* s = conn->session;
  s->waiting = static_cast<uint8_t>(s->waiting | op);
  // A receive parked on socket input has no data in hand: it can wait for its turn again.  The
  // socket keeps reading meanwhile; what arrives waits in the engine's input.
  if (op == TLS_OP_SEND && s->owner == TLS_OP_RECV && s->recv_reading) {
    s->recv_reading = false;
    s->owner = TLS_OP_NONE;
    s->waiting = static_cast<uint8_t>(s->waiting | TLS_OP_RECV);
  }
  start_next(conn);
}

void tls_trim(ssl_session* s) {
  // Between operations no step and no socket write of the session is in flight.
  if (s->owner != TLS_OP_NONE) return;
  if (s->held == 0 && s->plain_buf.base) {
    free(s->plain_buf.base);
    s->plain_buf = uv_buf_init(nullptr, 0);
  }
  // Output left by the last operation (the end of a handshake) stays for the next one.
  if (s->out_taken == s->out_len && !s->out_inflight) {
    free(s->out_buf.base);
    s->out_buf = uv_buf_init(nullptr, 0);
    s->out_len = s->out_taken = 0;
  }
  // The engine's record buffers, kept while a response went out, go back unless they hold bytes
  // it has not delivered yet; from here on it gives them back whenever they are empty.
  if (!SSL_has_pending(s->ssl)) (void)SSL_free_buffers(s->ssl);
  SSL_set_mode(s->ssl, SSL_MODE_RELEASE_BUFFERS);
}

void tls_finish(tcp_conn* conn, void (*notify)(tcp_conn*, int32_t), int32_t result) {
  ssl_session* s = conn->session;
  s->owner = TLS_OP_NONE;
  s->recv_reading = false;
  // The callback may release the connection: only a connection that survived it goes on.
  tcp_conn_hold(conn);
  notify(conn, result);
  if (!tcp_conn_drop(conn)) return;
  start_next(conn);
}

bool tls_recv_yields(tcp_conn* conn) {
  ssl_session* s = conn->session;
  if (!(s->waiting & TLS_OP_SEND)) return false;
  s->owner = TLS_OP_NONE;
  s->waiting = static_cast<uint8_t>(s->waiting | TLS_OP_RECV);
  start_next(conn);
  return true;
}

void tls_stop_reading(tcp_conn* conn) {
  if (!conn->reading) return;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(conn->stream));
  conn->reading = false;
}
