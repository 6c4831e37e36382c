// The TLS transport: the turn-taking of a session's three operations (accept, send, receive) on
// its engine, and the operations themselves.  Every step's end and every socket write of the
// engine's output comes back here through one function each, which goes on by the operation that
// holds the engine.
//
// - accept: the server side of the handshake; engine steps on the thread pool (on the loop when
//   there is one processor), handshake output written and client input read on the loop thread.
// - send: SSL_write over the plaintext in parts of up to 64 KiB (on the loop; large parts on the
//   thread pool when it can work beside the loop), each part's ciphertext written to the socket
//   as one write once the engine has made it.
// - receive: SSL_read on the loop straight into the caller's buffer; pending engine output is
//   written between steps, and socket input is fed to the engine as it arrives.
#include "transport/tls_session.h"

#include <assert.h>
#include <limits.h>
#include <openssl/err.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "portico.h"
#include "transport/tcp_conn.h"
#include "transport/tls_engine.h"

namespace {

// ---- turn-taking ---------------------------------------------------------------------------------

void accept_step(tcp_conn* conn);
bool send_turn(tcp_conn* conn);
void _https_send(tcp_conn* conn);
void drain(tcp_conn* conn);
void _ssl_recv(tcp_conn* conn);

int slot_of(tls_op op) {
  switch (op) {
    case TLS_OP_ACCEPT: return 0;
    case TLS_OP_SEND: return 1;
    case TLS_OP_RECV: return 2;
    default: break;
  }
  assert(!"not an operation");
  return 0;
}

tls_turn turn_of(const ssl_session* s, tls_op op) { return s->turns[slot_of(op)]; }

// The one writer of a slot's turn and of the session's owner.
void turn_to(ssl_session* s, tls_op op, tls_turn to) {
  // From (row) to (column): idle, waiting, running, parked.
  [[maybe_unused]] static const bool kLegal[4][4] = {
      {false, true, false, true},   // idle: asks; a receive with nothing to decrypt parks at once
      {false, false, true, false},  // waiting: gets the engine
      {true, true, false, true},    // running: ends; yields to a send or asks again; parks
      {true, true, true, false},    // parked: ends; yields to a send; input came
  };
  tls_turn& turn = s->turns[slot_of(op)];
  assert(kLegal[turn][to]);
  assert(to != TLS_TURN_PARKED || op == TLS_OP_RECV);  // only a receive waits for the peer on the engine
  bool holds = to == TLS_TURN_RUNNING || to == TLS_TURN_PARKED;
  bool held = turn == TLS_TURN_RUNNING || turn == TLS_TURN_PARKED;
  // One operation on the engine at a time, and the owner is always the slot that holds it.
  assert(!holds || s->owner == TLS_OP_NONE || s->owner == op);
  assert(held == (s->owner == op));
  turn = to;
  if (holds) {
    s->owner = op;
  } else if (held) {
    s->owner = TLS_OP_NONE;
  }
  s->recv_reading = s->turns[slot_of(TLS_OP_RECV)] == TLS_TURN_PARKED;
}

bool any_waiting(const ssl_session* s) {
  for (tls_turn t : s->turns) {
    if (t == TLS_TURN_WAITING) return true;
  }
  return false;
}

void start_next(tcp_conn* conn) {
  ssl_session* s = conn->session;
  if (s->owner != TLS_OP_NONE) return;
  // Accept before anything else; a send before a receive, so that a receive that keeps waiting
  // for the peer never holds a response back.
  static const tls_op order[] = {TLS_OP_ACCEPT, TLS_OP_SEND, TLS_OP_RECV};
  for (tls_op op : order) {
    if (turn_of(s, op) != TLS_TURN_WAITING) continue;
    turn_to(s, op, TLS_TURN_RUNNING);
    switch (op) {
      case TLS_OP_ACCEPT: accept_step(conn); return;
      case TLS_OP_SEND:
        if (send_turn(conn)) return;
        turn_to(s, op, TLS_TURN_IDLE);  // nothing to carry
        continue;
      case TLS_OP_RECV: _ssl_recv(conn); return;
      default: return;
    }
  }
}

// `op` wants the engine (it runs when the turn is free, sends before receives).
void request_turn(tcp_conn* conn, tls_op op) {
  ssl_session* s = conn->session;
  tls_turn turn = turn_of(s, op);
  if (turn == TLS_TURN_IDLE) {
    turn_to(s, op, TLS_TURN_WAITING);
  } else if (turn != TLS_TURN_WAITING) {
    // A flush, or the send after a flush, while a send turn runs: one more turn after it.
    assert(op == TLS_OP_SEND);
    s->send_again = true;
  }
  // A receive parked on socket input has no data in hand: it can wait for its turn again.  The
  // socket keeps reading meanwhile; what arrives waits in the engine's input.
  if (op == TLS_OP_SEND && turn_of(s, TLS_OP_RECV) == TLS_TURN_PARKED) turn_to(s, TLS_OP_RECV, TLS_TURN_WAITING);
  start_next(conn);
}

// A receive about to take another step or wait for input: true when it gave the turn to a
// waiting send (it will be restarted through its turn once the send has finished).
bool recv_yields(tcp_conn* conn) {
  ssl_session* s = conn->session;
  if (turn_of(s, TLS_OP_SEND) != TLS_TURN_WAITING) return false;
  turn_to(s, TLS_OP_RECV, TLS_TURN_WAITING);
  start_next(conn);
  return true;
}

// Gives back the staging and output buffers once no operation runs: a connection between
// requests keeps neither.  Called when a receive starts, not after every send, so that a streamed
// response does not free and remake them per piece.
void trim(ssl_session* s) {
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

void notify_nobody(tcp_conn*, int32_t) {}

// Ends the owner's operation: gives the turn back, hands the result to the caller's callback,
// then starts the next waiting operation if the connection survived the callback.
void complete(tcp_conn* conn, tls_op op, int32_t result) {
  ssl_session* s = conn->session;
  void (*notify)(tcp_conn*, int32_t) = notify_nobody;
  switch (op) {
    case TLS_OP_ACCEPT: notify = tcp_accept_notify_result; break;
    case TLS_OP_RECV:
      if (result != TRANSPORT_OK) conn->nread = 0;
      notify = _tcp_recv_notify_result;
      break;
    case TLS_OP_SEND:
      s->staged = 0;
      s->held = 0;  // gone out, or lost with a failed turn (the next write fails as well)
      // A flush reports to nobody: its head was reported sent when it was kept back.
      if (s->send_taken) notify = _tcp_send_notify_result;
      s->send_taken = false;
      break;
    default: assert(!"no operation to complete"); return;
  }
  bool again = op == TLS_OP_SEND && s->send_again;
  s->send_again = false;
  turn_to(s, op, again ? TLS_TURN_WAITING : TLS_TURN_IDLE);
  // The callback may release the connection: only a connection that survived it goes on.
  tcp_conn_hold(conn);
  notify(conn, result);
  if (!tcp_conn_drop(conn)) return;
  start_next(conn);
}

// The operation that holds the engine, for a completion of its step or socket write.
tls_op running_op(const ssl_session* s) {
  tls_op op = static_cast<tls_op>(s->owner);
  assert(op != TLS_OP_NONE && turn_of(s, op) == TLS_TURN_RUNNING);
  return op;
}

// ---- the end of every step and every socket write ------------------------------------------------

void _on_output_written(uv_write_t* req, int status);
void accept_want_input(tcp_conn* conn);
void send_want_input(tcp_conn* conn);
void recv_want_input(tcp_conn* conn);
void send_took_part(tcp_conn* conn);

// Writes the engine's output (n bytes at out_ptr) for the owner; `drains`: a send's records of
// plaintext the engine took (otherwise the engine is stepped again once it is out).
void write_output(tcp_conn* conn, tls_op op, int32_t n, bool drains) {
  conn->session->out_drains = drains;
  if (op == TLS_OP_ACCEPT) conn->session->flight_out = true;
  int err = tls_write_out(conn, n, _on_output_written);
  if (err == 0) return;
  switch (op) {
    case TLS_OP_ACCEPT:
      http_log_internal(1, "_after_work_ssl_accept, uv_write fail, err=%d, %s", err, uv_strerror(err));
      break;
    case TLS_OP_SEND:
      if (drains) {
        http_log_internal(1, "_after_work_ssl_write, uv_write fail, ret=%d, %s", err, uv_strerror(err));
      } else {
        http_log_internal(1, "_after_work_ssl_write, uv_write fail, err=%d, %s.", err, uv_strerror(err));
      }
      break;
    default: http_log_internal(1, "_after_work_ssl_read, uv_write fail, err=%d, %s.", err, uv_strerror(err)); break;
  }
  complete(conn, op, TRANSPORT_ERR_WRITE);
}

void _on_output_written(uv_write_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  ssl_session* s = conn->session;
  tls_op op = running_op(s);
  bool drains = s->out_drains;
  s->out_drains = false;
  if (status != 0) {
    switch (op) {
      case TLS_OP_ACCEPT:
        http_log_internal(1, "_ssl_accept_send_result, fail, status=%d, %s", status, uv_strerror(status));
        complete(conn, op, TRANSPORT_ERR_WRITE);
        return;
      case TLS_OP_RECV:
        http_log_internal(1, "_on_recv_send_result, fail, status=%d, %s", status, uv_strerror(status));
        complete(conn, op, TRANSPORT_ERR_READ);
        return;
      default:
        if (drains) {
          http_log_internal(1, "_ssl_send_send_last_result, fail, status=%d", status);
          complete(conn, op, status);
        } else {
          http_log_internal(1, "_ssl_send_send_result, fail, result=%d, %s", status, uv_strerror(status));
          complete(conn, op, TRANSPORT_ERR_WRITE);
        }
        return;
    }
  }
  switch (op) {
    // More handshake output may be pending (a long chain): the next step finds it and writes it first.
    case TLS_OP_ACCEPT: accept_step(conn); return;
    case TLS_OP_RECV: _ssl_recv(conn); return;
    default:
      // Records out: the next part; otherwise the engine is retried with the same plaintext.
      if (drains) {
        drain(conn);
      } else {
        _https_send(conn);
      }
      return;
  }
}

// A fatal handshake error that SSL_accept reported with 0 (a controlled shut-down) rather than a
// negative value still fails the accept: with the engine's error code.
constexpr int32_t kHandshakeShutDown = TRANSPORT_ERR_ENGINE;

// The completion of every engine step, on the loop.
void _on_step_done(uv_work_t* req, int status) {
  tcp_conn* conn = static_cast<tcp_conn*>(req->data);
  if (!tcp_conn_drop(conn)) return;
  ssl_session* s = conn->session;
  tls_op op = running_op(s);
  if (status != 0) {
    switch (op) {
      case TLS_OP_ACCEPT: http_log_internal(1, "_after_work_ssl_accept, fail, status=%d", status); break;
      case TLS_OP_SEND:
        http_log_internal(1, "_after_work_ssl_write, fail, status=%d, %s.", status, uv_strerror(status));
        break;
      default: http_log_internal(1, "_after_work_ssl_read, fail, status=%d", status); break;
    }
    complete(conn, op, TRANSPORT_ERR_TLS_STEP);
    return;
  }
  if (s->ret > 0) {
    switch (op) {
      // What the last step left in wbio (the end of the handshake) goes out with the next operation.
      case TLS_OP_ACCEPT: complete(conn, op, TRANSPORT_OK); return;
      case TLS_OP_SEND: send_took_part(conn); return;
      default:
        // Output the engine produced meanwhile stays in wbio for the next operation.
        conn->nread = s->ret;
        complete(conn, op, TRANSPORT_OK);
        return;
    }
  }
  if (_openssl_is_fatal_error(s->err)) {
    char text[128];
    tls_error_text(s->err, text, sizeof text);
    switch (op) {
      case TLS_OP_ACCEPT:
        http_log_internal(1, "_after_work_ssl_accept, _openssl_is_fatal_error, ret=%d, err=%d, msg=%s", s->ret,
                          s->err, text);
        complete(conn, op, s->ret < 0 ? s->ret : kHandshakeShutDown);
        return;
      case TLS_OP_SEND:
        http_log_internal(1, "_after_work_ssl_write, SSL_write fail, ret=%d, err=%d, msg=%s", s->ret, s->err, text);
        complete(conn, op, TRANSPORT_ERR_ENGINE);
        return;
      default:
        http_log_internal(1, "_after_work_ssl_read, _openssl_is_fatal_error, err=%d, msg=%s", s->err, text);
        complete(conn, op, TRANSPORT_ERR_ENGINE);
        return;
    }
  }
  int32_t n = tls_take_output(s);
  if (n > 0) {
    write_output(conn, op, n, false);
    return;
  }
  // Nothing to write: only the peer's input can help.
  switch (op) {
    case TLS_OP_ACCEPT: accept_want_input(conn); return;
    case TLS_OP_SEND: send_want_input(conn); return;
    default: recv_want_input(conn); return;
  }
}

// ---- accept ----------------------------------------------------------------------------------------

void _work_ssl_accept(uv_work_t* req) {
  ssl_session* s = static_cast<tcp_conn*>(req->data)->session;
  tls_clear_errors();
  s->ret = SSL_accept(s->ssl);
  s->err = SSL_get_error(s->ssl, s->ret);
  tls_clear_errors();
}

void _ssl_accept_recv_result(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  tcp_conn* conn = static_cast<tcp_conn*>(stream->data);
  // Each wait consumes exactly one socket read.
  uv_read_stop(stream);
  if (nread == 0) {
    http_log_internal(1, "_ssl_accept_recv_result, nread=0");
    accept_step(conn);
    return;
  }
  if (nread < 0) {
    http_log_internal(1, "_ssl_accept_recv_result fail, ret=%d, %s", static_cast<int>(nread),
                      uv_strerror(static_cast<int>(nread)));
    complete(conn, TLS_OP_ACCEPT, TRANSPORT_ERR_READ);
    return;
  }
  if (tls_feed(conn->session, buf->base, static_cast<size_t>(nread), "_ssl_accept_recv_result, BIO_should_retry",
               "_ssl_accept_recv_result, BIO_write fail, ret=%d") != 0) {
    complete(conn, TLS_OP_ACCEPT, TRANSPORT_ERR_ENGINE);
    return;
  }
  accept_step(conn);
}

void accept_want_input(tcp_conn* conn) {
  conn->stream->data = conn;
  int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _ssl_on_alloc, _ssl_accept_recv_result);
  if (err) {
    http_log_internal(1, "_after_work_ssl_accept, uv_read_start fail");
    complete(conn, TLS_OP_ACCEPT, TRANSPORT_ERR_READ);
  }
}

void _ssl_accept(tcp_conn* conn) { request_turn(conn, TLS_OP_ACCEPT); }

void _work_ssl_accept_on_pool(uv_work_t* req) {
  // A handshake step keeps its core busy for the best part of a millisecond.  The loop thread,
  // woken by the step before (or by a queued call) may be waiting for this very core: let it run
  // first, so that the loop's latency stays below one step even when the pool has every core.
  sched_yield();
  _work_ssl_accept(req);
}

void accept_step(tcp_conn* conn) {
  // With a single usable processor the pool cannot work beside the loop: a step there only adds
  // two wake-ups and two switches to the millisecond it takes, and the loop waits for it all the
  // same.  Then the step runs on the loop, its completion still on a later turn.  So do the steps
  // after the first flight (the client's Finished, the session tickets), which take microseconds:
  // on the pool they would queue behind every other connection's signing step (all loops share
  // the pool), and the client's first request, sent with its Finished, would wait as long.
  int err;
  if (tls_handshakes_on_loop() || conn->session->flight_out) {
    err = tls_queue_record_step(conn, _work_ssl_accept, _on_step_done);
  } else {
    err = tls_queue_step(conn, _work_ssl_accept_on_pool, _on_step_done);
  }
  if (err != 0) {
    http_log_internal(1, "_ssl_accept, uv_queue_work fail.");
    complete(conn, TLS_OP_ACCEPT, TRANSPORT_ERR_TLS_STEP);
  }
}

// ---- send --------------------------------------------------------------------------------------------

void _work_ssl_write(uv_work_t* req) {
  ssl_session* s = static_cast<tcp_conn*>(req->data)->session;
  tls_clear_errors();
  s->ret = SSL_write(s->ssl, s->stage_base, static_cast<int>(s->staged));
  s->err = SSL_get_error(s->ssl, s->ret);
  tls_clear_errors();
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
      complete(conn, TLS_OP_SEND, TRANSPORT_OK);
    }
    return;
  }
  write_output(conn, TLS_OP_SEND, n, true);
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
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_READ);
    return;
  }
  int32_t fed = tls_feed(conn->session, rr.buf.base, static_cast<size_t>(rr.nread),
                         "_ssl_send_recv_result, BIO_should_retry ret=%d",
                         "_ssl_send_recv_result, BIO_write fail, ret=%d");
  free(rr.buf.base);
  if (fed != 0) {
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_ENGINE);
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
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_READ);
  }
}

void send_took_part(tcp_conn* conn) {
  // Without partial writes the engine takes all that was staged: the held head and the part.
  ssl_session* s = conn->session;
  s->send_off += static_cast<uint64_t>(s->ret) - s->held;
  s->held = 0;
  s->staged = 0;
  drain(conn);
}

// The engine wants the peer's input before it can write again (SSL_write may report that it must
// read first).  The receive's reading, if on, gives way to this one read.
void send_want_input(tcp_conn* conn) {
  if (conn->reading) uv_read_stop(reinterpret_cast<uv_stream_t*>(conn->stream));
  conn->reading = true;
  conn->stream->data = conn;
  int err = uv_read_start(reinterpret_cast<uv_stream_t*>(conn->stream), _ssl_on_alloc, _ssl_send_recv_result);
  if (err) {
    conn->reading = false;
    http_log_internal(1, "_after_work_ssl_write, uv_read_start fail.");
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_READ);
  }
}

void _https_send_wakeup(tcp_conn* conn) { request_turn(conn, TLS_OP_SEND); }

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
  assert(conn->session->head_reporting);  // one report per kept-back head
  conn->session->head_reporting = false;
  _tcp_send_notify_result(conn, TRANSPORT_OK);
}

// Keeps a head back when its body follows at once and nothing else is being sent.
bool hold_head(tcp_conn* conn, const char* data, uint32_t len) {
  ssl_session* s = conn->session;
  if (s->held || turn_of(s, TLS_OP_SEND) != TLS_TURN_IDLE || len > TLS_CHUNK_SIZE) return false;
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

// The send's next engine step.
void _https_send(tcp_conn* conn) {
  ssl_session* s = conn->session;
  bool pool = !tls_handshakes_on_loop() && (s->staged ? s->stage_base == s->plain_buf.base && s->staged >= kPoolPart
                                                      : s->turn_len - s->send_off >= kPoolPart);
  if (!stage(conn, pool)) {
    http_log_internal(1, "_https_send, uv_queue_work fail, err=%d, %s.", UV_ENOMEM, uv_strerror(UV_ENOMEM));
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_TLS_STEP);
    return;
  }
  int err;
  if (pool) {
    // The engine is the pool thread's until the step completes: no input is fed to it meanwhile
    // (the next receive reads again).
    tls_stop_reading(conn);
    err = tls_queue_step(conn, _work_ssl_write, _on_step_done);
  } else {
    err = tls_queue_record_step(conn, _work_ssl_write, _on_step_done);
  }
  if (err) {
    http_log_internal(1, "_https_send, uv_queue_work fail, err=%d, %s.", err, uv_strerror(err));
    complete(conn, TLS_OP_SEND, TRANSPORT_ERR_TLS_STEP);
  }
}

// The send slot got the engine: false when it has nothing to carry (the send was carried by an
// earlier turn, or a flush found its head gone), and nothing started.
bool send_turn(tcp_conn* conn) {
  ssl_session* s = conn->session;
  assert(!s->send_taken);  // the last send turn's end gave its send back
  bool has_send = conn->send_cb && !s->head_reporting;
  if (!has_send && s->held == 0) return false;
  s->send_taken = has_send;
  s->turn_len = has_send ? conn->send_buf.len : 0;
  s->send_off = 0;
  s->staged = 0;
  _https_send(conn);
  return true;
}

// Writes a kept-back head on its own when no body came for it (no-op without one).
void tls_flush(tcp_conn* conn) {
  if (!conn || !conn->stream || !conn->session || conn->session->held == 0 || conn->session->head_reporting) return;
  request_turn(conn, TLS_OP_SEND);
}

// ---- receive -------------------------------------------------------------------------------------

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
  complete(conn, TLS_OP_RECV, TRANSPORT_ERR_READ);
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
  bool parked = turn_of(s, TLS_OP_RECV) == TLS_TURN_PARKED;
  if (nread > 0) {
    // Ciphertext is copied into the engine's input at once (the read buffer is free again); nothing
    // reaches the caller from here but a failure to take the bytes.
    if (tls_feed(s, buf->base, static_cast<size_t>(nread), "_on_recv_recv_result, BIO_write should retry, ret=%d",
                 "_on_recv_recv_result, BIO_write fail, ret=%d") != 0) {
      tls_stop_reading(conn);
      if (parked) {
        complete(conn, TLS_OP_RECV, TRANSPORT_ERR_ENGINE);
      } else {
        s->read_end = UV_ENOMEM;  // the next receive fails instead of missing bytes
      }
      return;
    }
    if (parked) {
      turn_to(s, TLS_OP_RECV, TLS_TURN_RUNNING);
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
  // The receive keeps the engine while its read's end is carried to a later turn.
  turn_to(s, TLS_OP_RECV, TLS_TURN_RUNNING);
  if (tls_defer_read(conn, nread, buf, _on_recv_read_continue) != 0) {
    http_log_internal(1, "_on_recv_recv_result, uv_async_send fail.");
    // Reading has stopped and nothing would resume it: end the receive rather than leave it hanging.
    complete(conn, TLS_OP_RECV, TRANSPORT_ERR_READ);
  }
}

// Only socket input can help now: a waiting send goes first.
void recv_want_input(tcp_conn* conn) {
  if (recv_yields(conn)) return;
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
      complete(conn, TLS_OP_RECV, TRANSPORT_ERR_READ);
    }
    return;
  }
  if (start_reading(conn) != 0) {
    http_log_internal(1, "_after_work_ssl_read, uv_read_start fail.");
    complete(conn, TLS_OP_RECV, TRANSPORT_ERR_READ);
    return;
  }
  turn_to(s, TLS_OP_RECV, TLS_TURN_PARKED);
}

// True when the engine holds nothing a read step could work on: no ciphertext waiting in rbio,
// no record data inside the engine, no output to write, no closure seen, handshake done.  The step
// would only say that it wants input, so the receive waits for the socket at once.
bool engine_idle(const ssl_session* s) {
  return BIO_ctrl_pending(s->rbio) == 0 && BIO_ctrl_pending(s->wbio) == 0 && !SSL_has_pending(s->ssl) &&
         !(SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) && SSL_is_init_finished(s->ssl);
}

void _ssl_recv_wakeup(tcp_conn* conn) { request_turn(conn, TLS_OP_RECV); }

// The receive's next engine step.
void _ssl_recv(tcp_conn* conn) {
  // Between two steps the receive holds nothing that a fresh step would not find again.
  if (recv_yields(conn)) return;
  if (engine_idle(conn->session)) {
    recv_want_input(conn);
    return;
  }
  int err = tls_queue_record_step(conn, _work_ssl_read, _on_step_done);
  if (err) {
    http_log_internal(1, "ssl_recv, uv_queue_work fail, ret=%d", err);
    complete(conn, TLS_OP_RECV, TRANSPORT_ERR_TLS_STEP);
  }
}

// ---- the table ---------------------------------------------------------------------------------------

void make_session(tcp_conn* conn) { conn->session = ssl_session_new(static_cast<SSL_CTX*>(conn->ops->shared)); }

// The record goes right after (the table's destroy, at the last drop).
void free_session(tcp_conn* conn) { ssl_session_free(conn->session); }

void free_context(void* shared) { SSL_CTX_free(static_cast<SSL_CTX*>(shared)); }
}  // namespace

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

int32_t https_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  bool more = conn && conn->more_follows;
  if (conn) conn->more_follows = false;
  // One send at a time: a second one would replace the plaintext the engine is working on.
  if (!conn || !conn->stream || !data || len == 0 || !cb || !conn->session || conn->send_cb) {
    tls_flush(conn);  // a head kept back still goes out as it would have without the wait
    return TRANSPORT_ERR_ARGS;
  }
  // A response keeps the engine's record buffer while it goes out, instead of a free and a new
  // 17 KiB buffer per record; the next receive gives it back (trim).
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

int32_t ssl_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  // One receive at a time: a second one would take over the buffer of the first.
  if (!conn || !conn->stream || !conn->session || (!buf && !conn->recv_pool) || len == 0 || !cb || conn->recv_cb) {
    return TRANSPORT_ERR_ARGS;
  }
  ssl_session* s = conn->session;
  trim(s);
  // Nothing to decrypt and nobody else on the engine: wait for the socket right away (the result
  // still comes from a later read).  Otherwise, or when that start fails, the turn is asked for
  // on the next loop turn.
  bool waiting_now = false;
  if (s->owner == TLS_OP_NONE && !any_waiting(s) && engine_idle(s) && s->read_end == 0) {
    waiting_now = start_reading(conn) == 0;
  }
  if (waiting_now) {
    turn_to(s, TLS_OP_RECV, TLS_TURN_PARKED);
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

// Encrypted on the loop thread as any record step, and written with the records before it
// already out: only while no operation holds the engine (a receive that only waits for the
// socket holds nothing), no step or socket write is under way and no plaintext waits.
static ssize_t tls_send_last(tcp_conn* conn, const char* data, uint32_t len) {
  ssl_session* s = conn ? conn->session : nullptr;
  if (!s || !conn->stream || conn->send_cb || len == 0 || len > INT_MAX || s->stepping || s->out_inflight ||
      s->held || s->staged || s->out_len != s->out_taken || !SSL_is_init_finished(s->ssl) ||
      (s->owner != TLS_OP_NONE && !(s->owner == TLS_OP_RECV && s->recv_reading)) ||
      uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->stream)) != 0)
    return -1;
  tls_clear_errors();
  int ret = SSL_write(s->ssl, data, static_cast<int>(len));
  tls_clear_errors();
  int32_t n = ret == static_cast<int>(len) ? tls_take_output(s) : 0;
  if (n <= 0) return -1;
  uv_buf_t buf = uv_buf_init(const_cast<char*>(s->out_ptr), static_cast<unsigned>(n));
  return uv_try_write(reinterpret_cast<uv_stream_t*>(conn->stream), &buf, 1) == n ? static_cast<ssize_t>(len) : -1;
}

// ALPN chose "h2" in the handshake.
static bool tls_agreed_h2(tcp_conn* conn) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  if (!conn->session) return false;
  SSL_get0_alpn_selected(conn->session->ssl, &proto, &len);
  return len == 2 && memcmp(proto, "h2", 2) == 0;
}

const transport_ops tls_transport = {
    ssl_accept,    https_send, ssl_recv,
    nullptr,        // send_file: file bytes are encrypted like any others
    make_session,   // setup
    tls_flush,      // flush
    nullptr,        // release: the session's pending work holds the record and ends on its own
    free_session,   // destroy
    free_context,   // shared_free
    nullptr,        // shared: the server's context
    true,           // handshakes
    nullptr,        // send_framed: the plaintext is staged for the engine anyway
    nullptr,        // finish
    tls_agreed_h2,  // agreed_h2
    tls_send_last,  // send_now
};
