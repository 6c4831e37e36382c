// The transport interface between the HTTP layer and the bytes: asynchronous operations (accept,
// send, recv, and a file send where the transport has one) on a tcp_conn, implemented by plain TCP
// (tcp.cpp) and by TLS (tls_*.cpp), reached through the server's transport_ops.
//
// Contract of every implementation:
// - operations are called on the loop thread and call back on it, never from inside the call;
// - an operation that returns non-zero never calls back; one that returns 0 calls back exactly
//   once unless tcp_conn_free ran first;
// - the caller's send data and receive buffer stay valid until the callback hands them back.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "base/buf_pool.h"
#include "base/list.h"

struct ssl_session;
struct tcp_conn;

// Result codes, immediate and in callbacks.
enum {
  TRANSPORT_OK = 0,
  TRANSPORT_ERR_TLS_STEP = 1,  // a TLS step could not be queued or was cancelled
  TRANSPORT_ERR_SCHEDULE = 2,  // the completion could not be scheduled
  TRANSPORT_ERR_ARGS = 3,      // invalid arguments
  TRANSPORT_ERR_WRITE = 4,     // writing to the socket failed
  TRANSPORT_ERR_READ = 5,      // reading from the socket failed
  TRANSPORT_ERR_ENGINE = 6,    // the TLS engine reported an error
  TRANSPORT_ERR_FILE = 7,      // a file send found the file shorter than asked, or unreadable
  // A file send the transport cannot take now (or at all): nothing of it was sent and no callback
  // comes; the caller sends those bytes itself with the data send.
  TRANSPORT_DECLINED = 8,
};

typedef void (*transport_accept_cb)(tcp_conn* conn, int32_t result, void* ctx);
typedef void (*transport_send_cb)(tcp_conn* conn, int32_t result, char* data, uint32_t len, void* ctx);
typedef void (*transport_recv_cb)(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx);

typedef int32_t (*transport_accept_fn)(tcp_conn* conn, void* ctx, transport_accept_cb cb);
typedef int32_t (*transport_send_fn)(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb);
typedef int32_t (*transport_recv_fn)(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb);
// Sends `len` bytes of the open file `file` from `offset`; the callback's data pointer is null.
// The caller keeps the file open until the callback.
typedef int32_t (*transport_send_file_fn)(tcp_conn* conn, int file, int64_t offset, uint32_t len, void* ctx,
                                          transport_send_cb cb);
// Sends `before`, then `len` bytes at `data`, then `after`, as one send (any of the two frames may
// be empty); the callback hands back data and len.  All three stay the caller's until then.
typedef int32_t (*transport_send_framed_fn)(tcp_conn* conn, uv_buf_t before, char* data, uint32_t len,
                                            uv_buf_t after, void* ctx, transport_send_cb cb);
typedef void (*transport_conn_fn)(tcp_conn* conn);

// A transport: its operations and what the layer above needs of any transport besides them.  The
// server keeps its copy for its whole life; every record of the server points at that copy.
struct transport_ops {
  transport_accept_fn accept;
  transport_send_fn send;
  transport_recv_fn recv;
  transport_send_file_fn send_file;  // null: file bytes go through send
  // The rest may be null (nothing to do).
  // A record just made by tcp_conn_new (TLS: its session, made from `shared`).  What it cannot
  // make stays missing, and the accept operation refuses the record.
  transport_conn_fn setup;
  transport_conn_fn flush;            // tcp_flush
  transport_conn_fn release;          // from tcp_conn_free: ends the transport's own completions and handles
  transport_conn_fn destroy;          // the record's memory goes: what setup made goes with it
  void (*shared_free)(void* shared);  // from transport_shared_free
  void* shared;                       // what every connection's set-up uses (TLS: the context), owned by the table
  bool handshakes;                    // the accept runs a handshake with the peer (the handshake time-out applies)
  // A send with framing bytes around the data, without copying it (chunked bodies); null: the
  // caller copies frame and data into one send.
  transport_send_framed_fn send_framed;
  // The response being written is complete (its last byte or its end was handed over); null: the
  // end needs no word (a byte stream ends its message by its length, its coding or the close).
  transport_conn_fn finish;
  // The accept agreed with the peer on HTTP/2 (TLS: ALPN chose "h2"); null: never.
  bool (*agreed_h2)(tcp_conn* conn);
  // The last bytes of a connection about to close (an HTTP/2 GOAWAY), written to the socket at
  // once, without a callback: only when no send, engine step or queued write is under way and the
  // socket takes them whole.  The byte count (len), or -1 when they did not go; null: never.
  ssize_t (*send_now)(tcp_conn* conn, const char* data, uint32_t len);
};

struct tcp_conn {
  uv_tcp_t* stream;        // the connection's TCP handle; null once its close has started
  ssl_session* session;    // TLS session, or null on a plain connection
  uv_check_t* async_recv;  // recv_check while it carries a finished TCP read, else null
  int32_t nread;           // byte count of the last completed receive
  uv_buf_t send_buf;       // the send in progress: the caller's data and length
  uv_buf_t recv_buf;       // the caller's receive buffer
  uv_write_t write_req;    // the connection's only write request: one socket write in flight
  void* accept_ctx;
  void* send_ctx;
  void* recv_ctx;
  transport_send_cb send_cb;
  transport_recv_cb recv_cb;
  transport_accept_cb accept_cb;

  const transport_ops* ops;  // the server's table: its transport's set-up, flush and teardown

  // Lifetime: one count of holds, touched only by tcp_conn_hold and tcp_conn_drop; the record goes
  // with the last drop.  Holders: the owner (from tcp_conn_new to tcp_conn_free), the stream's
  // close (from tcp_conn_free to its close callback), and every piece of work that refers to the
  // record: a wake-up, a pool step, a socket write, a completion handle.
  uint32_t holds;
  bool released;  // tcp_conn_free has run: no callback is delivered any more
  // The next send is a head whose body follows at once: it is kept back, its completion
  // reported, and written together with the next send (plain TCP: in one system call; TLS: in one
  // record); tcp_flush writes it alone when no body came.
  bool more_follows;
  // Plain TCP: the head kept back, or empty.  Its memory stays the caller's and valid until then
  // (TLS copies its head into the session).
  uv_buf_t held;
  bool reading;           // the stream reads (it stays on between plain TCP receives)
  uint8_t refused_reads;  // readable events met with no receive in progress, in a row
  // Plain TCP: the handles that carry a send's and a receive's completion to a later turn, made
  // at first use and kept for the connection's life (each holds the record until it is closed).
  uv_timer_t* send_timer;
  uv_check_t* recv_check;
  // Plain TCP: in the loop's list of send completions due next turn (null links while not).
  list_node due_link;
  ssize_t deferred_nread;  // the read result async_recv carries
  // Completed sends, counted so that a watcher can tell a stalled write from a series of them.
  uint32_t sends_done;
  // The last socket write did not go out at once: the peer reads slower than it is written to.
  // Senders then keep nothing read ahead.
  bool write_queued;
  // Told when a socket write of a send that is already under way has to wait for the peer (TLS:
  // the ciphertext of a part), so that its owner can give back what it read ahead.  Called on
  // the loop thread, never from inside a transport call; cleared by tcp_conn_free.
  void (*on_write_blocked)(void* ctx);
  void* blocked_ctx;
  // A receive started without a buffer takes one of its length from this pool when bytes arrive
  // (TLS: when the engine may have plaintext), so that a connection waiting for its next request
  // holds none.  The buffer then
  // goes to the receiver with the result (recv_lent until then; a release gives it back).
  buf_pool* recv_pool;
  bool recv_lent;
  // The stream handle of an accepted connection lives in the record (one allocation less per
  // connection); stream points here then.  A stream made elsewhere is freed when it closes.
  uv_tcp_t own_stream;
  uv_check_t own_check;  // what recv_check points to once made
  // Plain TCP file sends: the part of the file send in progress that waits for the socket, and a
  // readiness watcher on a duplicate of the socket (the stream's own watcher reports writability
  // only to the event library's write queue), made at the first wait and kept for the
  // connection's life (it holds the record until it is closed).
  int send_file;
  int64_t send_file_offset;
  uint32_t send_file_left;
  uv_poll_t* send_poll;
  int send_poll_fd;  // the duplicate socket send_poll watches, closed after the handle
  // A transport carried inside another connection (an HTTP/2 stream): its own record.  Its
  // `stream` is then the carrying connection's, which its release lets go of before it closes.
  void* carried;
};
