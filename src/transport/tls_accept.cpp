// The server side of the TLS handshake (the accept operation of the TLS transport): engine steps
// on the thread pool (on the loop when there is one processor), handshake output written and
// client input read on the loop thread.
#include <openssl/err.h>
#include <sched.h>

#include "transport/tls.h"
#include "transport/transport.h"

namespace {
// A fatal handshake error that SSL_accept reported with 0 (a controlled shut-down) rather than a
// negative value still fails the accept: with the engine's error code.
constexpr int32_t kHandshakeShutDown = TRANSPORT_ERR_ENGINE;

void complete(tcp_conn* conn, int32_t result) { tls_finish(conn, tcp_accept_notify_result, result); }

void _work_ssl_accept(uv_work_t* req) {
  ssl_session* s = static_cast<tcp_conn*>(req->data)->session;
  tls_clear_errors();
  s->ret = SSL_accept(s->ssl);
  s->err = SSL_get_error(s->ssl, s->ret);
  tls_clear_errors();
}

void _ssl_accept_send_result(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  if (status != 0) {
    http_log_internal(1, "_ssl_accept_send_result, fail, status=%d, %s", status, uv_strerror(status));
    complete(conn, TRANSPORT_ERR_WRITE);
    return;
  }
  // More output may be pending (a long chain): the next step finds it and writes it first.
  tls_accept_step(conn);
}

void _ssl_accept_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  tcp_conn* conn = static_cast<tcp_conn*>(stream->data);
  // Each wait consumes exactly one socket read.
  uv_read_stop(stream);
  if (nread == 0) {
    http_log_internal(1, "_ssl_accept_recv_result, nread=0");
    tls_accept_step(conn);
    return;
  }
  if (nread < 0) {
    http_log_internal(1, "_ssl_accept_recv_result fail, ret=%d, %s", static_cast<int>(nread),
                      uv_strerror(static_cast<int>(nread)));
    complete(conn, TRANSPORT_ERR_READ);
    return;
  }
  if (tls_feed(conn->session, buf->base, static_cast<size_t>(nread), "_ssl_accept_recv_result, BIO_should_retry",
               "_ssl_accept_recv_result, BIO_write fail, ret=%d") != 0) {
    complete(conn, TRANSPORT_ERR_ENGINE);
    return;
  }
  tls_accept_step(conn);
}

// What the last step left in wbio (the end of the handshake) goes out with the next operation.
void done(tcp_conn* conn) { complete(conn, TRANSPORT_OK); }

void fatal(tcp_conn* conn, const char* text) {
  ssl_session* s = conn->session;
  http_log_internal(1, "_after_work_ssl_accept, _openssl_is_fatal_error, ret=%d, err=%d, msg=%s", s->ret, s->err,
                    text);
  complete(conn, s->ret < 0 ? s->ret : kHandshakeShutDown);
}

void want_input(tcp_conn* conn) {
  conn->stream->data = conn;
  int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _ssl_on_alloc, _ssl_accept_recv_result);
  if (err) {
    http_log_internal(1, "_after_work_ssl_accept, uv_read_start fail");
    complete(conn, TRANSPORT_ERR_READ);
  }
}

const tls_step_end kStepEnd = {
    "_after_work_ssl_accept, fail, status=%d",           done,       fatal,    _ssl_accept_send_result,
    "_after_work_ssl_accept, uv_write fail, err=%d, %s", want_input, complete,
};

void _after_work_ssl_accept(uv_work_t* req, int status) { tls_step_ended(req, status, &kStepEnd); }

void _ssl_accept(tcp_conn* conn) { tls_request_turn(conn, TLS_OP_ACCEPT); }

void _work_ssl_accept_on_pool(uv_work_t* req) {
  // A handshake step keeps its core busy for the best part of a millisecond.  The loop thread,
  // woken by the step before (or by a queued call) may be waiting for this very core: let it run
  // first, so that the loop's latency stays below one step even when the pool has every core.
  sched_yield();
  _work_ssl_accept(req);
}
}  // namespace

void tls_accept_step(tcp_conn* conn) {
  // With a single usable processor the pool cannot work beside the loop: a step there only adds
  // two wake-ups and two switches to the millisecond it takes, and the loop waits for it all the
  // same.  Then the step runs on the loop, its completion still on a later turn.
  int err = tls_handshakes_on_loop() ? tls_queue_record_step(conn, _work_ssl_accept, _after_work_ssl_accept)
                                     : tls_queue_step(conn, _work_ssl_accept_on_pool, _after_work_ssl_accept);
  if (err != 0) {
    http_log_internal(1, "_ssl_accept, uv_queue_work fail.");
    complete(conn, TRANSPORT_ERR_TLS_STEP);
  }
}

int32_t ssl_accept(tcp_conn* conn, void* ctx, transport_accept_cb cb) {
  if (!conn || !conn->stream || !conn->session || !cb || conn->accept_cb) {
    http_log_internal(1, "ssl_accept, invalid args.");
    return TRANSPORT_ERR_ARGS;
  }
  if (tls_post_wakeup(conn, &conn->session->accept_wake, _ssl_accept) != 0) {
    http_log_internal(1, "ssl_accept, uv_async_send fail.");
    return TRANSPORT_ERR_SCHEDULE;
  }
  conn->accept_ctx = ctx;
  conn->accept_cb = cb;
  return TRANSPORT_OK;
}
