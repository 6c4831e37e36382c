// The driver's side of one fuzzed connection, shared by the targets that feed a connection's
// bytes (fuzz_request.cpp, fuzz_h2.cpp): a server record on a real libuv loop with its call
// channel, a connection whose transport is the target's own (receives and sends complete when
// the driver says so, which stands for later turns of the loop), and the host's end-callback
// bookkeeping.  Each target defines finding(), which names it in the report.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/client.h"
#include "http/conn.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/receive.h"
#include "portico.h"
#include "transport/tcp_conn.h"

namespace fuzz {

[[noreturn]] void finding(const char* what);
// The target's end callback of the responses its host starts.
int on_answer_end(http_request* request, int result);

struct rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// ---- the connection's transport -----------------------------------------------------------------
struct wire_state {
  tcp_conn* conn = nullptr;
  bool recv_out = false;
  bool send_out = false;
};
inline wire_state wire;

inline int32_t refuse_accept(tcp_conn*, void*, transport_accept_cb) { return TRANSPORT_ERR_ARGS; }

// A receive the library asked for stays with the driver until complete_recv.
inline void take_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  if (wire.recv_out) finding("a second receive while one is outstanding");
  conn->recv_buf = uv_buf_init(buf, len);
  conn->recv_ctx = ctx;
  conn->recv_cb = cb;
  tcp_conn_hold(conn);
  wire.recv_out = true;
}

inline void take_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  conn->send_buf = uv_buf_init(data, len);
  conn->send_ctx = ctx;
  conn->send_cb = cb;
  tcp_conn_hold(conn);
  wire.send_out = true;
}

// The completions, each from the driver (a later turn of the loop).  A released connection gets
// nothing more; its last drop frees it.
inline void complete_recv(int32_t result, const char* bytes, int32_t n) {
  tcp_conn* conn = wire.conn;
  wire.recv_out = false;
  // A released connection reads nothing more: its buffer went with the client.
  if (conn->released) {
    tcp_conn_drop(conn);
    return;
  }
  // Like the real transports: a receive without a buffer takes one from the pool when bytes come,
  // and the receiver gets it with the result.
  if (!conn->recv_buf.base) {
    conn->recv_buf.base = buf_pool_get(conn->recv_pool, conn->recv_buf.len);
    if (!conn->recv_buf.base) finding("no receive buffer");
    conn->recv_lent = true;
  }
  if (n > 0) memcpy(conn->recv_buf.base, bytes, static_cast<size_t>(n));
  conn->nread = n;
  if (tcp_conn_drop(conn)) _tcp_recv_notify_result(conn, result);
}

inline void complete_send(int32_t result) {
  tcp_conn* conn = wire.conn;
  wire.send_out = false;
  if (tcp_conn_drop(conn)) _tcp_send_notify_result(conn, result);
}

// ---- the server and its loop (one for the whole run) ------------------------------------------
inline uv_loop_t* loop;
inline http_server* server;

inline void quiet(int32_t, const char*) {}

// The server record: the target's transport (nothing to set up, flush or release), its host.
inline void make_server(http_request_cb on_request,
                        int32_t (*recv)(tcp_conn*, char*, uint32_t, void*, transport_recv_cb),
                        int32_t (*send)(tcp_conn*, char*, uint32_t, void*, transport_send_cb)) {
  http_hook_log(quiet);  // every message is still formatted
  loop = zalloc<uv_loop_t>();
  uv_loop_init(loop);
  server = zalloc<http_server>();
  server->listener.loop = loop;
  list_init(&server->clients);
  if (call_channel_init(&server->calls, loop) != 0) finding("no call channel");
  call_channel_enter_loop(&server->calls);
  server->on_request = on_request;
  server->ops = transport_ops{};
  server->ops.accept = refuse_accept;
  server->ops.send = send;
  server->ops.recv = recv;
  server->reception = reception_hooks{resume_reception, limits_send_started};
}

inline bool calls_queued() {
  uv_mutex_lock(&server->calls.mutex);
  bool queued = !list_empty(&server->calls.queue);
  uv_mutex_unlock(&server->calls.mutex);
  return queued;
}

inline void run_loop_turns() {
  do {
    uv_run(loop, UV_RUN_NOWAIT);
  } while (calls_queued() || loop->closing_handles);
}

inline bool client_alive() { return !list_empty(&server->clients); }

// ---- one connection ----------------------------------------------------------------------------
struct connection {
  int peer_fd = -1;
  tcp_conn* conn = nullptr;
  http_client* client = nullptr;
};

// A connected stream (one end of a socket pair) that the library can write to and close, the
// bytes themselves going through the driver's transport, and a listed client on it, as the
// accept completion makes it.  False when the system gave no socket pair.
inline bool open_connection(connection* c) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  uv_tcp_t* handle = zalloc<uv_tcp_t>();
  uv_tcp_init(loop, handle);
  if (uv_tcp_open(handle, fds[0]) != 0) finding("uv_tcp_open refused a socket pair");
  tcp_conn* conn = tcp_conn_new(&server->ops);
  conn->stream = handle;
  conn->recv_pool = &server->recv_pool;
  conn->write_req.data = conn;
  wire = wire_state{};
  wire.conn = conn;

  http_client* client = zalloc<http_client>();
  client->server = server;
  client->conn = conn;
  client->capture_row = -1;
  http_parser_init(&client->parser, HTTP_REQUEST);
  list_insert_tail(&server->clients, &client->link);
  ++server->client_count;
  *c = connection{fds[1], conn, client};
  return true;
}

// The peer is done: whatever is still open is closed, as a server stop would, and every record
// of the connection (its streams' too) must be gone.
inline void close_connection(connection* c) {
  for (list_node* node = server->clients.next; node != &server->clients; node = node->next) {
    if (list_entry(node, http_client, link) == c->client) {
      close_client(c->client);
      break;
    }
  }
  run_loop_turns();
  if (client_alive()) finding("a closed client is still listed");
  if (server->client_count != 0) finding("client_count did not return to 0");
  // Completions the connection will never see; the last drop frees the record.
  if (wire.recv_out) {
    wire.recv_out = false;
    if (tcp_conn_drop(c->conn)) finding("an open connection after the close");
  }
  if (wire.send_out) {
    wire.send_out = false;
    if (tcp_conn_drop(c->conn)) finding("an open connection after the close");
  }
  run_loop_turns();
  close(c->peer_fd);
}

// ---- the host's answers ------------------------------------------------------------------------
struct end_token {
  int32_t calls;
  int32_t expected;         // end callbacks due: 1, or 0 for a call refused at the interface
  http_response* response;  // the host's own record, which stays the host's when the start fails
  bool retry;               // answered again when refused with -1 (fuzz_h2)
};
inline std::vector<end_token*> tokens;
inline int32_t second_answers;
inline int32_t second_refusals;

inline end_token* new_token() {
  end_token* t = zalloc<end_token>();
  t->expected = 1;
  tokens.push_back(t);
  return t;
}

inline int on_second_end(http_request*, int result) {
  ++second_refusals;
  if (result != -1) finding("a second answer to one request was not refused");
  return 0;
}

// The host's choices, and the bytes of its pieces.
inline rng actions{1};
inline uint32_t body_scale = 0;
inline char piece_bytes[70000];
inline uint32_t empty_piece_one_in = 16;

// An end callback's token, checked: there is one, it is called once, with a result the interface
// knows.  After -1 the response record is the host's again, freed here.
inline end_token* end_heard(http_request* request, int result) {
  end_token* t = static_cast<end_token*>(request->user_data);
  if (!t) finding("an end callback without its user data");
  if (++t->calls > 1) finding("an end callback called twice");
  if (result == -1) {
    free(t->response);
    t->response = nullptr;
  } else if (result != 0 && result != 1) {
    finding("an end result other than 0, 1 and -1");
  }
  return t;
}

inline uint32_t piece_len() { return 1 + actions.below(body_scale * 64 + 64); }

// The next piece when asked, now and then an empty one (the end of an unknown length, else
// refused by the transport: the connection goes); a second piece offered during the write of the
// first is refused.
inline int on_continue(http_request* request) {
  uv_buf_t piece = uv_buf_init(piece_bytes, piece_len());
  if (actions.below(empty_piece_one_in) == 0) piece.len = 0;
  http_server* s = request->client->server;
  int32_t id = request->id;
  if (http_continue_write_buf(s, id, &piece) == 0 && http_continue_write_buf(s, id, &piece) != -1)
    finding("a piece offered during a write was taken");
  return 0;
}

// A body length the host picks among the first `kinds` of: none, unknown (an empty piece ends
// it), a length up to the body scale.
inline int64_t random_length(uint32_t kinds) {
  switch (actions.below(kinds)) {
    case 0: return 0;
    case 1: return -1;
    default: return actions.below(body_scale * 256 + 1);
  }
}

// What the host does once a request body is in (or cut): the library answers, a status, or a
// streamed response (start_stream).
inline int32_t answer_after_body(http_request* request, int32_t status,
                                 void (*start_stream)(http_server*, int32_t)) {
  http_server* s = request->client->server;
  switch (actions.below(3)) {
    case 0: return 1;
    case 1:
      http_response_status(s, request->id, status == 0 ? 204 : 400, "Done", nullptr, on_answer_end, new_token());
      return 0;
    default: start_stream(s, request->id); return 0;
  }
}

inline int on_recv_data(http_request*, uv_buf_t* piece) {
  if (!piece || (piece->len && !piece->base)) finding("a body piece without bytes");
  volatile char sink = 0;
  for (size_t i = 0; i < piece->len; ++i) sink = static_cast<char>(sink ^ piece->base[i]);  // every byte readable
  return 0;
}

// A status answer, then a second one, which must be refused and told so.
inline void answer_twice(http_server* s, int32_t id) {
  http_response_status(s, id, 200, "OK", nullptr, on_answer_end, new_token());
  ++second_answers;
  http_response_status(s, id, 201, "Again", nullptr, on_second_end, nullptr);
}

// Every answer heard its end exactly once (a refused one none), every second answer its refusal.
inline void check_tokens() {
  for (end_token* t : tokens) {
    if (t->calls != t->expected) finding("an answer did not hear its end exactly once, or a refused one did");
    free(t);
  }
  tokens.clear();
  if (second_refusals != second_answers) finding("a second answer did not hear its refusal");
  second_answers = 0;
  second_refusals = 0;
}

}  // namespace fuzz
