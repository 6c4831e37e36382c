// The send operation of the TLS transport: SSL_write over the plaintext in parts of up to 64 KiB
// (on the loop; large parts on the thread pool when it can work beside the loop), each part's
// ciphertext written to the socket as one write once the engine has made it.
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>

#include "transport/tls.h"
#include "transport/transport.h"

namespace {
void notify_nobody(tcp_conn*, int32_t) {}

void complete(tcp_conn* conn, int32_t result) {
  ssl_session* s = conn->session;
  s->staged = 0;
  s->held = 0;  // gone out, or lost with a failed turn (the next write fails as well)
  bool carried = s->send_taken;
  s->send_taken = false;
  // A flush reports to nobody: its head was reported sent when it was kept back.
  tls_finish(conn, carried ? _tcp_send_notify_result : notify_nobody, result);
}

void drain(tcp_conn* conn);
void _https_send(tcp_conn* conn);  // the send's next engine step

void _work_ssl_write(uv_work_t* req) {
  ssl_session* s = static_cast<tcp_conn*>(req->data)->session;
  tls_clear_errors();
  s->ret = SSL_write(s->ssl, s->stage_base, static_cast<int>(s->staged));
  s->err = SSL_get_error(s->ssl, s->ret);
  tls_clear_errors();
}

void _ssl_send_send_last_result(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  if (status != 0) {
    http_log_internal(1, "_ssl_send_send_last_result, fail, status=%d", status);
    complete(conn, status);
    return;
  }
  drain(conn);
}

// Writes out what the engine produced, in order: output an earlier operation left behind (the
// end of the handshake) comes first, ahead of this send's records.
void drain(tcp_conn* conn) {
  ssl_session* s = conn->session;
  int32_t n = tls_take_output(s);
  if (n == 0) {
    if (s->send_off < s->turn_len) {
      _https_send(conn);
    } else {
      complete(conn, TRANSPORT_OK);
    }
    return;
  }
  int err = tls_write_out(conn, n, _ssl_send_send_last_result);
  if (err) {
    http_log_internal(1, "_after_work_ssl_write, uv_write fail, ret=%d, %s", err, uv_strerror(err));
    complete(conn, TRANSPORT_ERR_WRITE);
  }
}

void _ssl_send_send_result(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  if (status != 0) {
    http_log_internal(1, "_ssl_send_send_result, fail, result=%d, %s", status, uv_strerror(status));
    complete(conn, TRANSPORT_ERR_WRITE);
    return;
  }
  // The engine is retried with the same plaintext.
  _https_send(conn);
}

void _ssl_send_read_continue(uv_timer_t* handle) {
  tls_read_result rr;
  if (!tls_take_read(handle, &rr)) return;
  tcp_conn* conn = rr.conn;
  if (rr.nread == 0) {
    http_log_internal(1, "_ssl_send_recv_result, nread=0, continue sending.");
    _https_send(conn);
    return;
  }
  if (rr.nread < 0) {
    http_log_internal(1, "_ssl_send_recv_result, fail, nread=%d, %s", static_cast<int>(rr.nread),
                      uv_strerror(static_cast<int>(rr.nread)));
    complete(conn, TRANSPORT_ERR_READ);
    return;
  }
  int32_t fed = tls_feed(conn->session, rr.buf.base, static_cast<size_t>(rr.nread),
                         "_ssl_send_recv_result, BIO_should_retry ret=%d",
                         "_ssl_send_recv_result, BIO_write fail, ret=%d");
  free(rr.buf.base);
  if (fed != 0) {
    complete(conn, TRANSPORT_ERR_ENGINE);
    return;
  }
  _https_send(conn);
}

void _ssl_send_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  tcp_conn* conn = static_cast<tcp_conn*>(stream->data);
  uv_read_stop(stream);
  conn->reading = false;
  if (tls_defer_read(conn, nread, buf, _ssl_send_read_continue) != 0) {
    http_log_internal(1, "_ssl_send_recv_result, uv_async_send fail.");
    // Reading has stopped and nothing would resume it: end the send rather than leave it hanging.
    complete(conn, TRANSPORT_ERR_READ);
  }
}

void done(tcp_conn* conn) {
  // Without partial writes the engine takes all that was staged: the held head and the part.
  ssl_session* s = conn->session;
  s->send_off += static_cast<uint64_t>(s->ret) - s->held;
  s->held = 0;
  s->staged = 0;
  drain(conn);
}

void fatal(tcp_conn* conn, const char* text) {
  ssl_session* s = conn->session;
  http_log_internal(1, "_after_work_ssl_write, SSL_write fail, ret=%d, err=%d, msg=%s", s->ret, s->err, text);
  complete(conn, TRANSPORT_ERR_ENGINE);
}

// The engine wants the peer's input before it can write again (SSL_write may report that it must
// read first).  The receive's reading, if on, gives way to this one read.
void want_input(tcp_conn* conn) {
  if (conn->reading) uv_read_stop(reinterpret_cast<uv_stream_t*>(conn->stream));
  conn->reading = true;
  conn->stream->data = conn;
  int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _ssl_on_alloc, _ssl_send_recv_result);
  if (err) {
    conn->reading = false;
    http_log_internal(1, "_after_work_ssl_write, uv_read_start fail.");
    complete(conn, TRANSPORT_ERR_READ);
  }
}

const tls_step_end kStepEnd = {
    "_after_work_ssl_write, fail, status=%d, %s.",       done,       fatal,    _ssl_send_send_result,
    "_after_work_ssl_write, uv_write fail, err=%d, %s.", want_input, complete,
};

void _after_work_ssl_write(uv_work_t* req, int status) { tls_step_ended(req, status, &kStepEnd); }

void _https_send_wakeup(tcp_conn* conn) { tls_request_turn(conn, TLS_OP_SEND); }

// Makes plain_buf hold at least `need` bytes, keeping the first `keep`.
bool reserve(ssl_session* s, uint32_t need, uint32_t keep) {
  if (s->plain_buf.len >= need) return true;
  // Grown in whole records, so that small heads do not cost a full stage.
  size_t cap = (static_cast<size_t>(need) + TLS_CHUNK_SIZE - 1) / TLS_CHUNK_SIZE * TLS_CHUNK_SIZE;
  if (cap > TLS_SEND_STAGE) cap = TLS_SEND_STAGE;
  char* grown = static_cast<char*>(malloc(cap));
  if (!grown) return false;
  if (keep) memcpy(grown, s->plain_buf.base, keep);
  free(s->plain_buf.base);
  s->plain_buf = uv_buf_init(grown, static_cast<unsigned>(cap));
  return true;
}

// Stages the next part of the plaintext (behind a held head, if any, in plain_buf), unless the
// engine still has to be retried with the part already staged (same bytes, same address).  False
// when no staging memory could be had.
bool stage(tcp_conn* conn, bool copy) {
  ssl_session* s = conn->session;
  if (s->staged) return true;
  uint64_t left = s->turn_len - s->send_off;
  uint32_t room = TLS_SEND_STAGE - s->held;
  uint32_t n = left > room ? room : static_cast<uint32_t>(left);
  if (s->held == 0 && !copy) {
    // The engine runs on the loop, inside this turn: it reads the caller's memory, valid until the
    // send completes, without a copy.  A step on the pool gets a copy: the caller may release its
    // memory as soon as the connection is released, while the step still runs.
    s->stage_base = conn->send_buf.base + s->send_off;
    s->staged = n;
    return true;
  }
  if (!reserve(s, s->held + n, s->held)) return false;
  if (n) memcpy(s->plain_buf.base + s->held, conn->send_buf.base + s->send_off, n);
  s->stage_base = s->plain_buf.base;
  s->staged = s->held + n;
  return true;
}

void _https_held_wakeup(tcp_conn* conn) {
  conn->session->head_reporting = false;
  _tcp_send_notify_result(conn, TRANSPORT_OK);
}

// Keeps a head back when its body follows at once and nothing else is being sent.
bool hold_head(tcp_conn* conn, const char* data, uint32_t len) {
  ssl_session* s = conn->session;
  if (s->held || s->owner == TLS_OP_SEND || (s->waiting & TLS_OP_SEND) || len > TLS_CHUNK_SIZE) return false;
  if (!reserve(s, len, 0)) return false;
  if (tls_post_wakeup(conn, &conn->session->send_wake, _https_held_wakeup) != 0) return false;
  memcpy(s->plain_buf.base, data, len);
  s->held = len;
  s->head_reporting = true;
  return true;
}

// Parts at least this large are encrypted on the thread pool when it can work beside the loop:
// with two cores a large body then takes both (1 MiB HTTPS responses on two cores, measured side
// by side with the peers: 1181/s with every part on the loop, 1509/s with large parts on the
// pool).  With one core the pool could not run beside the loop, and every part stays there.
constexpr uint64_t kPoolPart = 32768;

void _https_send(tcp_conn* conn) {
  ssl_session* s = conn->session;
  bool pool = !tls_handshakes_on_loop() && (s->staged ? s->stage_base == s->plain_buf.base && s->staged >= kPoolPart
                                                      : s->turn_len - s->send_off >= kPoolPart);
  if (!stage(conn, pool)) {
    http_log_internal(1, "_https_send, uv_queue_work fail, err=%d, %s.", UV_ENOMEM, uv_strerror(UV_ENOMEM));
    complete(conn, TRANSPORT_ERR_TLS_STEP);
    return;
  }
  int err;
  if (pool) {
    // The engine is the pool thread's until the step completes: no input is fed to it meanwhile
    // (the next receive reads again).
    tls_stop_reading(conn);
    err = tls_queue_step(conn, _work_ssl_write, _after_work_ssl_write);
  } else {
    err = tls_queue_record_step(conn, _work_ssl_write, _after_work_ssl_write);
  }
  if (err) {
    http_log_internal(1, "_https_send, uv_queue_work fail, err=%d, %s.", err, uv_strerror(err));
    complete(conn, TRANSPORT_ERR_TLS_STEP);
  }
}
}  // namespace

bool tls_send_turn(tcp_conn* conn) {
  // Nothing to carry: the send was carried by an earlier turn, or a flush found its head gone.
  ssl_session* s = conn->session;
  bool has_send = conn->send_cb && !s->send_taken && !s->head_reporting;
  if (!has_send && s->held == 0) return false;
  s->send_taken = has_send;
  s->turn_len = has_send ? conn->send_buf.len : 0;
  s->send_off = 0;
  s->staged = 0;
  _https_send(conn);
  return true;
}

void tls_flush(tcp_conn* conn) {
  if (!conn || !conn->stream || !conn->session || conn->session->held == 0 || conn->session->head_reporting) return;
  tls_request_turn(conn, TLS_OP_SEND);
}

int32_t https_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  bool more = conn && conn->more_follows;
  if (conn) conn->more_follows = false;
  // One send at a time: a second one would replace the plaintext the engine is working on.
  if (!conn || !conn->stream || !data || len == 0 || !cb || !conn->session || conn->send_cb) {
    tls_flush(conn);  // a head kept back still goes out as it would have without the wait
    return TRANSPORT_ERR_ARGS;
  }
  // A response keeps the engine's record buffer while it goes out, instead of a free and a new
  // 17 KiB buffer per record; the next receive gives it back (tls_trim).
  SSL_clear_mode(conn->session->ssl, SSL_MODE_RELEASE_BUFFERS);
  if (more && hold_head(conn, data, len)) {
    conn->send_buf = uv_buf_init(data, len);
    conn->send_ctx = ctx;
    conn->send_cb = cb;
    return TRANSPORT_OK;
  }
  if (tls_post_wakeup(conn, &conn->session->send_wake, _https_send_wakeup) != 0) {
    http_log_internal(1, "https_send, uv_async_init fail.");
    return TRANSPORT_ERR_SCHEDULE;
  }
  conn->send_buf = uv_buf_init(data, len);
  conn->send_ctx = ctx;
  conn->send_cb = cb;
  return TRANSPORT_OK;
}
