// The client record (one per connection) and its two machines.  client.cpp owns it: its
// functions (client.h) are the only writers of the machines; everyone may read the record.
#pragma once

#include <http_parser.h>
#include <stdint.h>
#include <uv.h>

#include "base/list.h"
#include "portico.h"

struct tcp_conn;

#define HTTP_RECV_BUF_SIZE 16384
// The response head buffer every connection keeps (most heads are a few hundred bytes).
#define HTTP_HEAD_INLINE_SIZE 1024

// What the connection's reception is doing; changed only by recv_to (client.cpp), which asserts
// that the step is one of the machine's.  Head mode reads until a head is complete and then
// stops; body mode (started by the host with http_start_recv_buf) reads on after every block for
// the rest of the connection.  Whether a receive is outstanding is a fact of the transport
// (recv_pending), not a state: head mode has one while it reads, body mode between blocks.
enum recv_state : uint8_t {
  RECV_HEAD,             // head mode: the next head is read (no request yet, or one in REQ_HEAD)
  RECV_AWAITING,         // head mode, head complete: nothing is read until the host answers it or asks for its body
  RECV_BODY,             // body mode: the next block is read after every block
  RECV_BODY_STOPPED,     // body mode, no receive outstanding: kept body bytes wait for the host to ask
  RECV_PAUSED_HEAD,      // a pipelined message waits, unparsed, behind the current request; head mode after it
  RECV_PAUSED_BODY,      // the same in body mode
  RECV_ANSWERING,        // a refused head's answer waits for earlier responses or is written; nothing read
  RECV_LINGERING,        // the answer is out: the peer's bytes are read and dropped, for a bounded time
  RECV_CLOSE_SCHEDULED,  // a close was asked for while a callback of the client is on the stack
  RECV_CLOSING,          // the close is under way (guards re-entry from host callbacks); terminal
};

// The connection's write channel: one write (the 100 Continue, a response head or a body piece)
// is with the transport at a time.  Changed only by send_to (client.cpp), which asserts the step;
// the request's public state moves with it (request_to).
enum send_state : uint8_t {
  SEND_IDLE,      // nothing of the connection is with the transport
  SEND_CONTINUE,  // 100 Continue is being written; a response started meanwhile waits for it
  SEND_HEAD,      // a response head is being written (its request in REQ_SENDING_HEAD, or a refused head's)
  SEND_PIECE,     // a body piece is being written
};

// How the body of the response being written is delimited, decided with its head (writer.cpp).
enum body_framing : uint8_t {
  BODY_LENGTH,   // by its Content-Length (or it has none: HEAD, 1xx, 204, 304)
  BODY_CHUNKED,  // length unknown, HTTP/1.1: each piece one chunk, the empty piece the last chunk
  BODY_AS_IS,    // length unknown, pieces as they are, ended by the close (HTTP/1.0, or the host's own coding)
  BODY_TUNNEL,   // after a 101 (or a 2xx to CONNECT): raw bytes until the empty piece closes the connection
};

struct http_client {
  tcp_conn* conn;
  http_parser parser;  // its callbacks find the client around it (list_entry)
  http_server* server;
  http_request* request;          // the request in progress, or null
  list_node link;                 // in server->clients
  uint32_t file_chunk_size;       // 0 = 65536
  int32_t keepalive_timeout_ms;   // 0 closes after every response
  uint32_t progress_interval_ms;  // 0 = 200
  uint64_t progress_last_ms;
  uint64_t progress_last_pos;
  http_send_progress_cb progress_cb;
  void* option5_ptr;

  // Lifetime (client.cpp): callbacks of this client on the stack; a close asked for meanwhile
  // (RECV_CLOSE_SCHEDULED) is carried out when the outermost one returns.  Touched only by
  // client_hold/client_release.
  int32_t hold;
  // The two machines, each written only by its transition function.
  recv_state recv;  // reception (recv_to)
  send_state send;  // the write channel (send_to)

  // Facts of request parsing (request_parse.cpp); the per-message ones are reset by begin_request.
  bool end_of_connection;   // the last message did not keep the connection alive
  uint16_t refusal;         // the status that answers the refused head (first refusal counts), 0: none
  int32_t last_token;       // parser callback that delivered the last piece (joins split tokens)
  int32_t token_start;      // raw_headers_len where the current header token began
  bool capture_pending;     // a header value reached the end of a block: capture it when complete
  int32_t capture_row;      // capture-table row of the header value in progress, or -1
  const char* parse_begin;  // the block being parsed (tells a split token from a new one)
  const char* parse_end;
  // The last message changed protocol (Upgrade, CONNECT): the parser stopped at its end, and
  // every byte after it belongs to its tunnel (tunnel_bytes), never to the parser again.
  bool upgraded;
  // What the head seen so far says about its framing; reset for every message (begin_request).
  struct {
    uint8_t host_lines;
    uint8_t length_lines;
    bool coding_seen;       // a Transfer-Encoding line came
    bool chunked_last;      // and the last coding of the last such line is chunked
    bool close_token;       // a Connection line names close
    bool keepalive_token;   // a Connection line names keep-alive
    bool expects_continue;  // Expect: 100-continue
    int32_t last_cb;        // the last header callback: a name or a value
    int64_t length;         // the first Content-Length's value
    // Where the bytes after the current header name began: a value that starts after a line end
    // among them continues a folded line.  Null while the bytes are in an earlier block.
    const char* gap_from;
    bool gap_break;  // a line end came between the name and here in an earlier block
  } head;

  // Facts of the current request's body (parsing sets them; body.cpp and body_start.cpp read and
  // report), reset for every message.
  bool body_chunked;       // the current request's body is chunked (ends at message complete)
  bool body_complete;      // the parser reported the end of the current request's message
  bool body_end_reported;  // on_recv_end was called for the current request
  // Body bytes that came with the head before the host started reception (for a tunnel: the
  // bytes after its head); delivered first.
  char* early_body;
  uint32_t early_body_len;
  // Reception started inside a parse: whether body bytes follow the head in the same block is
  // known once the parse returns, and the 100 Continue is decided then.
  bool continue_due;

  // Facts of the receive (receive.cpp).
  bool recv_pending;  // a receive is outstanding
  // Pipelining (RECV_PAUSED_*): a message that begins while the current request is still
  // unanswered waits, unparsed, until that request is released (resume_reception); nothing more
  // is read meanwhile.
  char* pipelined;  // the bytes after the waiting message's first byte
  uint32_t pipelined_len;

  // Facts of the writer (writer.cpp).
  // A request that stopped being current while its response is still being written (body mode
  // parses the next request meanwhile); released by the writer, or by the close.
  http_request* detached;
  // A response started while the 100 Continue is with the transport (SEND_CONTINUE) waits here.
  void* waiting_start;
  void (*drop_waiting)(void* start);  // refuses waiting_start when the connection goes first
  // Responses started on the loop thread while a callback of this client was on the stack, in
  // the order of their calls: the outermost client_release starts them (run_kept, refuse false)
  // once the host's call that made them has returned; the close refuses them (refuse true).
  void* kept_starts;
  void (*run_kept)(http_client* client, bool refuse);
  // Body bytes of the response being written were handed over but not written (a refused or
  // failed write): its end reports 1 although sent_pos counts them.
  bool body_write_failed;
  body_framing framing;  // of the response being written
  // A chunk's size line, written in front of its piece; and, for a transport that cannot write
  // framing around a piece, the chunk copied whole (freed when its write completes, or with the
  // response).
  char chunk_line[20];
  char* chunk_copy;

  // The keep-alive idle timer, made on first arming and closed with the client.  The connection
  // is idle while idle_deadline is set (loop time at which it closes, 0 while a request is under
  // way); the timer is due at idle_due (0: not running) and is left running when the deadline
  // stops or moves later: it finds out when it fires, so that a request on a kept-alive
  // connection does not touch the timer heap twice.
  uv_timer_t* idle_handle;
  uint64_t idle_deadline;
  uint64_t idle_due;
  // Head buffer (HTTP_HEAD_INLINE_SIZE bytes) used for a response that brings none, taken from the
  // server's pool by client_head_buf and given back once no request of the connection is left; a
  // head that does not fit gets a buffer of HTTP_HEAD_BUF_SIZE bytes of its own.  One response head
  // is written at a time per connection.  Null while the connection has none.
  char* head_inline;
  // For the next file response of this connection only (copies, owned; null: none).
  char* next_file_type;
  char* next_file_headers;

  // Limits of the server as they were when the connection was accepted (0: off), and the one
  // timer that enforces them all.  Deadlines are loop times in ms, 0 while not running.  The timer
  // is due at the earliest deadline and re-armed when it fires, so moving a deadline later (every
  // request, every body block) costs no timer operation.
  uint32_t head_timeout_ms;
  uint32_t body_timeout_ms;
  uint32_t send_timeout_ms;
  uint32_t max_head_bytes;
  const char* head_begin;  // where the head in progress began in the block being parsed
  const char* token_end;   // end of the last head token in that block
  uint64_t handshake_deadline;
  uint64_t head_deadline;
  uint64_t body_deadline;
  uint64_t send_check;        // next look at a write in progress
  uint64_t send_progress_ms;  // when that write was last seen moving
  uint64_t send_mark;         // what it looked like then
  uint64_t linger_deadline;   // end of the lingering close (RECV_LINGERING)
  uint32_t linger_dropped;    // bytes read and dropped while lingering
  uint64_t limit_due;         // expiry of the armed limit timer, 0 when not armed
  uv_timer_t* limit_handle;   // made at accept when a limit is on, closed with the client

  // The connection cap (accept.cpp): in server->idle_clients while no request of the connection
  // is in progress, longest waiting first (client_idle / client_busy); null links while not listed.
  list_node idle_link;
  bool accepting;  // on the server's accepting list (its transport accept is under way)

  // HTTP/2 (h2.cpp).  A connection that speaks it carries a session, which its close ends
  // (h2_close, set with it); each stream of the session is a client of its own whose transport is
  // the stream (h2_stream set, never counted among the server's connections, closed after its one
  // response; h2_parent its connection, cleared when the connection closes first, and the
  // record its level 1 options go to).  h2_prior_knowledge: the first bytes of this plain connection may be the preface.
  void* h2_session;
  void (*h2_close)(http_client* client);
  void* h2_stream;
  http_client* h2_parent;
  bool h2_prior_knowledge;
};

// Reception state.  A close is asked for or under way: nothing new starts.
inline bool client_gone(const http_client* client) { return client->recv >= RECV_CLOSE_SCHEDULED; }
inline bool recv_paused(const http_client* client) {
  return client->recv == RECV_PAUSED_HEAD || client->recv == RECV_PAUSED_BODY;
}
inline bool recv_body_mode(const http_client* client) {
  return client->recv == RECV_BODY || client->recv == RECV_BODY_STOPPED || client->recv == RECV_PAUSED_BODY;
}
// A write of the connection is with the transport.
inline bool send_busy(const http_client* client) { return client->send != SEND_IDLE; }
