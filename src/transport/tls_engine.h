// The TLS session record and what moves bytes and steps for it (tls_engine.cpp): the engine's
// output sink, input fed from the socket, socket writes, deferred reads, engine steps and the
// loop's step queue.  Whose turn it is on the engine is decided above, in tls_session.cpp, the
// only writer of the record's turn fields.
#pragma once

#include <stdint.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "transport/transport.h"

#define TLS_CHUNK_SIZE 16384
#define TLS_SEND_STAGE 65536

// The operations that take turns on a session's engine and buffers.
enum tls_op : uint8_t {
  TLS_OP_NONE = 0,
  TLS_OP_ACCEPT = 1,
  TLS_OP_SEND = 2,
  TLS_OP_RECV = 4,
};

// Where an operation slot stands in the turn-taking (tls_session.cpp's turn_to lists the legal
// moves).  One slot at a time holds the engine (running or parked).
enum tls_turn : uint8_t {
  TLS_TURN_IDLE = 0,  // nothing asked
  TLS_TURN_WAITING,   // asked for the engine: runs when it is free (accept, then send, then receive)
  TLS_TURN_RUNNING,   // holds the engine: its step, socket write or socket read is under way
  // A receive holding the engine while it waits for socket input with no data in hand: a send
  // that asks takes the engine from it, and the receive waits for its turn again.
  TLS_TURN_PARKED,
};

// A call of cb(conn) asked for a later turn of the loop, waiting in the loop's step queue.
struct tls_wake {
  tls_wake* next;
  tcp_conn* conn;
  void (*cb)(tcp_conn*);
  bool queued;
};

struct ssl_session {
  SSL* ssl;
  BIO* rbio;  // ciphertext from the socket, not yet consumed by the engine
  BIO* wbio;  // ciphertext from the engine, not yet written to the socket
  // The engine's output goes straight into out_buf (the session's write BIO appends there), from
  // where it is written to the socket: out_buf.len is its capacity, made on first use and given
  // back between operations.  Bytes [out_taken, out_len) wait for a socket write; the memory
  // never moves while a socket write of it is in flight.
  uv_buf_t out_buf;
  uint32_t out_len;
  uint32_t out_taken;
  const char* out_ptr;  // the bytes tls_take_output handed out last
  bool out_inflight;    // a socket write of out_buf has not completed
  uv_work_t work_req;   // the session's one engine step (on the pool, or run at once on the loop)
  bool stepping;        // work_req is in use: a step or a deferred completion has not run its after
  int32_t ret;          // return value of the last engine call
  int32_t err;          // SSL_get_error for ret, taken on the step's thread right after the call

  // Turn-taking.  The owner alone queues engine steps, writes to the socket and reads from it;
  // the loop thread touches the engine only between the owner's steps.  A receive that only
  // waits for socket input (parked) gives its turn to a send, so that a response goes out while
  // a body-mode receive stays outstanding; it resumes with a fresh engine step afterwards.
  tls_turn turns[3];  // per slot: accept, send, receive
  uint8_t owner;      // tls_op holding the engine (running or parked), or TLS_OP_NONE
  bool recv_reading;  // the receive slot is parked (what turns[] says, for readers of the record)
  bool send_again;    // a send (or flush) asked while a send turn runs: the slot waits again after it
  ssize_t read_end;   // end of stream or read failure met while no receive waited, or 0
  uint64_t send_off;  // bytes of the current send already taken by the engine
  bool out_drains;    // the socket write under way carries records of plaintext the engine took

  // A head kept back is copied here with the part that follows it, so that both go out in one
  // record; any other part is read by the engine straight from the caller's memory.
  uv_buf_t plain_buf;      // staging area for a held head and its part (up to TLS_SEND_STAGE bytes)
  const char* stage_base;  // where the staged plaintext is: plain_buf or the caller's memory
  uint32_t staged;         // plaintext bytes at stage_base that the engine has not yet taken

  // A head whose body follows at once is copied to the start of plain_buf and reported sent; the
  // next send turn writes it in one record with the body (or alone, when tls_flush asks).
  uint32_t held;        // bytes of such a head at the start of plain_buf (staged with the next part), or 0
  bool head_reporting;  // a kept-back head's completion has not been reported yet
  bool send_taken;      // the pending send (conn->send_cb) is being carried by the current turn
  // The handshake's first flight (the answer to the client's hello, the signing step) has been
  // written: the steps left are light and run on the loop.
  bool flight_out;
  uint64_t turn_len;  // bytes of the caller's data this send turn carries (0 for a flush)

  // Wake-ups of the session's operations (tls_post_wakeup): one per kind, as each kind has at
  // most one operation under way.
  tls_wake accept_wake;
  tls_wake recv_wake;
  tls_wake send_wake;
  // A record step whose completion waits in the loop's step queue.
  ssl_session* batch_next;
  uv_after_work_cb step_after;
  uv_write_cb write_done;  // a socket write that went out at once: its completion, deferred likewise
};

ssl_session* ssl_session_new(SSL_CTX* ctx);
void ssl_session_free(ssl_session* session);
int _openssl_is_fatal_error(int err);
// Fills the buffer with the error text of an SSL_get_error value.
void tls_error_text(int err, char* text, size_t size);

// Allocation callback of every TLS socket read: one buffer per loop thread, whatever libuv
// suggests; every read callback hands the bytes to the engine (or copies them) before it returns.
void _ssl_on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
// Runs cb(conn) on a later turn of the loop, in the step queue's pass before the loop next waits,
// holding the conn meanwhile; cb is not called when the connection was released.  wake is one of
// the session's own (no allocation per wake-up).  0, or the libuv code (nothing queued, nothing
// held; UV_EBUSY when that wake-up is queued already).
int32_t tls_post_wakeup(tcp_conn* conn, tls_wake* wake, void (*cb)(tcp_conn*));
// A socket read handed from a read callback to its deferred continuation.
struct tls_read_result {
  ssize_t nread;
  uv_buf_t buf;
  tcp_conn* conn;
};
// Stops reading and defers the read's result to a wake-up (held like tls_post_wakeup); read
// bytes are copied (the continuation frees out->buf.base).
int32_t tls_defer_read(tcp_conn* conn, ssize_t nread, const uv_buf_t* buf, uv_timer_cb cb);
// Takes the deferred result out of its wake-up and ends the wake-up.  False when released.
bool tls_take_read(uv_timer_t* handle, tls_read_result* out);
// Feeds received ciphertext to the engine.  0, or the last BIO_write result (<= 0) when the
// engine did not take it; the retry and failure texts are the caller's.
int32_t tls_feed(ssl_session* s, const char* data, size_t len, const char* retry_fmt, const char* fail_fmt);
// Takes the engine's pending output for one socket write (at out_ptr); the byte count or 0.
int32_t tls_take_output(ssl_session* s);
// Writes the n bytes at out_ptr with the conn's write_req, holding the conn until cb.  0 or libuv code.
int32_t tls_write_out(tcp_conn* conn, int32_t n, uv_write_cb cb);
// Queues a handshake step for the pool, holding the conn until after_work, which runs on the loop
// exactly once.  0 or libuv code.
int32_t tls_queue_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work);
// True when the process may use one processor only (its affinity, read once): the pool could not
// run a handshake step beside the loop, so the step runs on the loop instead.
bool tls_handshakes_on_loop();
// Runs a record step (a read or write of application data, a few microseconds) at once on the
// loop; its after_work comes from tls_queue_done.  0 or libuv code.
int32_t tls_queue_record_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work);
// Queues after(req, 0) for the loop's prepare phase, holding the conn until it runs.  0 or libuv code.
int32_t tls_queue_done(tcp_conn* conn, uv_after_work_cb after);

// Empties this thread's engine error queue, which is per thread: before an engine call, and right
// after its code was read.  Clearing an empty queue still resets every slot (a few dozen calls per
// clear, several clears per request), so the queue is asked first.
inline void tls_clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Stops the socket's reading (the next receive starts it again).
void tls_stop_reading(tcp_conn* conn);
