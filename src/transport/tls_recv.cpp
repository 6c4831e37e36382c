// The receive operation of the TLS transport: SSL_read on the loop straight into the caller's
// buffer; pending engine output is written between steps, and socket input is fed to the engine
// as it arrives.
#include <limits.h>
#include <openssl/err.h>

#include "base/buf_pool.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {
void complete(tcp_conn* conn, int32_t result) {
  if (result != TRANSPORT_OK) conn->nread = 0;
  tls_finish(conn, _tcp_recv_notify_result, result);
}

void _on_recv_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

void _work_ssl_read(uv_work_t* req) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  ssl_session* s = conn->session;
  size_t len = conn->recv_buf.len;
  // A receive without a buffer of its own takes one from the pool only now, when the engine may
  // have plaintext for it, and gives it back when it had none: a waiting connection holds none.
  if (!conn->recv_buf.base && !tcp_conn_lend_recv_buf(conn)) {
    s->ret = -1;
    s->err = SSL_ERROR_SSL;
    return;
  }
  tls_clear_errors();
  s->ret = SSL_read(s->ssl, conn->recv_buf.base, len > INT_MAX ? INT_MAX : static_cast<int>(len));
  s->err = SSL_get_error(s->ssl, s->ret);
  tls_clear_errors();
  if (s->ret <= 0) tcp_conn_return_recv_buf(conn);
}

void _on_recv_send_result(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  if (status != 0) {
    http_log_internal(1, "_on_recv_send_result, fail, status=%d, %s", status, uv_strerror(status));
    complete(conn, TRANSPORT_ERR_READ);
    return;
  }
  _ssl_recv(conn);
}

void _on_recv_read_continue(uv_timer_t* handle) {
  tls_read_result rr;
  if (!tls_take_read(handle, &rr)) return;
  tcp_conn* conn = rr.conn;
  if (rr.nread == 0) {
    http_log_internal(1, "_on_recv_recv_result, nread=0");
    _ssl_recv(conn);
    return;
  }
  // Only reads without data come this way; ciphertext is taken in the read callback itself.
  http_log_internal(1, "_on_recv_recv_result, fail, nread=%d, err=%s", static_cast<int>(rr.nread),
                    uv_err_name(static_cast<int>(rr.nread)));
  complete(conn, TRANSPORT_ERR_READ);
}

// Ciphertext that arrives while no receive waits for it stays in the engine's input; past this
// much the socket is left unread until the next receive, so a peer cannot make a connection that
// is busy answering buffer without bound.
constexpr size_t kReadAhead = 65536;


// The socket stays readable across receives (as on plain TCP): a request costs no stop and restart
// of the read, which are two system calls each time.
int start_reading(tcp_conn* conn) {
  if (conn->reading) return 0;
  conn->stream->data = conn;
  int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _ssl_on_alloc, _on_recv_recv_result);
  if (err == 0) conn->reading = true;
  return err;
}

void _on_recv_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  tcp_conn* conn = static_cast<tcp_conn*>(stream->data);
  ssl_session* s = conn->session;
  // Parked: the receive owns the engine and waits for exactly this input.
  bool parked = s->owner == TLS_OP_RECV && s->recv_reading;
  if (nread > 0) {
    // Ciphertext is copied into the engine's input at once (the read buffer is free again); nothing
    // reaches the caller from here but a failure to take the bytes.
    if (tls_feed(s, buf->base, static_cast<size_t>(nread), "_on_recv_recv_result, BIO_write should retry, ret=%d",
                 "_on_recv_recv_result, BIO_write fail, ret=%d") != 0) {
      tls_stop_reading(conn);
      if (parked) {
        complete(conn, TRANSPORT_ERR_ENGINE);
      } else {
        s->read_end = UV_ENOMEM;  // the next receive fails instead of missing bytes
      }
      return;
    }
    if (parked) {
      s->recv_reading = false;
      _ssl_recv(conn);
    } else if (BIO_ctrl_pending(s->rbio) >= kReadAhead) {
      tls_stop_reading(conn);
    }
    return;
  }
  if (nread == 0 && !parked) return;
  tls_stop_reading(conn);
  if (!parked) {
    // The end of the stream (or a failure) reaches the next receive once the input before it
    // has been read.
    s->read_end = nread;
    return;
  }
  s->recv_reading = false;
  if (tls_defer_read(conn, nread, buf, _on_recv_read_continue) != 0) {
    http_log_internal(1, "_on_recv_recv_result, uv_async_send fail.");
    // Reading has stopped and nothing would resume it: end the receive rather than leave it hanging.
    complete(conn, TRANSPORT_ERR_READ);
  }
}

// Only socket input can help now: a waiting send goes first.
void wait_for_input(tcp_conn* conn) {
  if (tls_recv_yields(conn)) return;
  ssl_session* s = conn->session;
  if (BIO_ctrl_pending(s->rbio) != 0) {
    // Input came in while the last step ran (the socket reads on): step again instead.
    _ssl_recv(conn);
    return;
  }
  if (s->read_end != 0) {
    // Met while no receive waited: this receive gets it, as if its own read had.
    ssize_t end = s->read_end;
    s->read_end = 0;
    uv_buf_t none = uv_buf_init(nullptr, 0);
    if (tls_defer_read(conn, end, &none, _on_recv_read_continue) != 0) {
      http_log_internal(1, "_on_recv_recv_result, uv_async_send fail.");
      complete(conn, TRANSPORT_ERR_READ);
    }
    return;
  }
  if (start_reading(conn) != 0) {
    http_log_internal(1, "_after_work_ssl_read, uv_read_start fail.");
    complete(conn, TRANSPORT_ERR_READ);
    return;
  }
  s->recv_reading = true;
}

// True when the engine holds nothing a read step could work on: no ciphertext waiting in rbio,
// no record data inside the engine, no output to write, no closure seen, handshake done.  The step
// would only say that it wants input, so the receive waits for the socket at once.
bool engine_idle(const ssl_session* s) {
  return BIO_ctrl_pending(s->rbio) == 0 && BIO_ctrl_pending(s->wbio) == 0 && !SSL_has_pending(s->ssl) &&
         !(SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) && SSL_is_init_finished(s->ssl);
}

// Output the engine produced meanwhile stays in wbio for the next operation.
void done(tcp_conn* conn) {
  conn->nread = conn->session->ret;
  complete(conn, TRANSPORT_OK);
}

void fatal(tcp_conn* conn, const char* text) {
  http_log_internal(1, "_after_work_ssl_read, _openssl_is_fatal_error, err=%d, msg=%s", conn->session->err, text);
  complete(conn, TRANSPORT_ERR_ENGINE);
}

const tls_step_end kStepEnd = {
    "_after_work_ssl_read, fail, status=%d",
    done,
    fatal,
    _on_recv_send_result,
    "_after_work_ssl_read, uv_write fail, err=%d, %s.",
    wait_for_input,
    complete,
};

void _after_work_ssl_read(uv_work_t* req, int status) { tls_step_ended(req, status, &kStepEnd); }

void _ssl_recv_wakeup(tcp_conn* conn) { tls_request_turn(conn, TLS_OP_RECV); }
}  // namespace

void _ssl_recv(tcp_conn* conn) {
  // Between two steps the receive holds nothing that a fresh step would not find again.
  if (tls_recv_yields(conn)) return;
  if (engine_idle(conn->session)) {
    wait_for_input(conn);
    return;
  }
  int err = tls_queue_record_step(conn, _work_ssl_read, _after_work_ssl_read);
  if (err) {
    http_log_internal(1, "ssl_recv, uv_queue_work fail, ret=%d", err);
    complete(conn, TRANSPORT_ERR_TLS_STEP);
  }
}

int32_t ssl_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  // One receive at a time: a second one would take over the buffer of the first.
  if (!conn || !conn->stream || !conn->session || (!buf && !conn->recv_pool) || len == 0 || !cb || conn->recv_cb) {
    return TRANSPORT_ERR_ARGS;
  }
  ssl_session* s = conn->session;
  tls_trim(s);
  // Nothing to decrypt and nobody else on the engine: wait for the socket right away (the result
  // still comes from a later read).  Otherwise, or when that start fails, the turn is asked for
  // on the next loop turn.
  bool waiting_now = false;
  if (s->owner == TLS_OP_NONE && s->waiting == 0 && engine_idle(s) && s->read_end == 0) {
    waiting_now = start_reading(conn) == 0;
  }
  if (waiting_now) {
    s->owner = TLS_OP_RECV;
    s->recv_reading = true;
  } else if (tls_post_wakeup(conn, &conn->session->recv_wake, _ssl_recv_wakeup) != 0) {
    http_log_internal(1, "ssl_recv, uv_async_send fail.");
    return TRANSPORT_ERR_SCHEDULE;
  }
  conn->nread = 0;
  conn->recv_buf = uv_buf_init(buf, len);
  conn->recv_ctx = ctx;
  conn->recv_cb = cb;
  return TRANSPORT_OK;
}
