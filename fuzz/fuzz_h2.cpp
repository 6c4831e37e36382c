// Frames from an HTTP/2 client on a plain connection opened with prior knowledge: the client
// preface is this file's, the frames after it are the input.  The bytes go the way of every
// connection's bytes: the first receive completes into the receive state machine, which sees the
// preface and hands the connection to its HTTP/2 session; each stream becomes a request of the
// host below, which answers, streams (known and unknown lengths), receives bodies, stops, answers
// twice, answers from the call channel and tries a 101.
//
// As in fuzz_request.cpp, the connection runs on a transport of this file's own whose receives
// and sends complete when the driver says so; streams run on the library's own stream table.
// Each input gets a fresh connection that is closed and released before the next one, so
// LeakSanitizer sees every record of an input freed.
//
// Input: a 4-byte control block, then the frames.
//   c[0] bits 0-2: size class of the cuts; bit 3: the peer ends with EOF; bit 4: with a read
//        error; bit 5: a head byte cap of 256; bit 6: at most 4 streams at once
//   c[1..2]: seed of the cuts and of the host's actions   c[3]: size of streamed bodies and pieces
//
// Checked besides memory safety and leaks: one receive and one write at most in flight on the
// connection; what the server writes is a sequence of whole frames, SETTINGS first, never a push,
// and HEADERS and DATA only on streams the peer opened and has not seen end; every request is
// HTTP/2 with a path and lower-case field names; every end callback is called exactly once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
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

namespace {

[[noreturn]] void finding(const char* what) {
  fprintf(stderr, "fuzz_h2: %s\n", what);
  abort();
}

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

const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kPrefaceLen = sizeof kPreface - 1;

// ---- the peer's view of what the server writes ---------------------------------------------------
struct frame_reader {
  std::string pending;  // bytes of a frame not yet whole
  bool first = true;
  std::set<uint32_t> opened;  // streams whose HEADERS the peer sent
  std::set<uint32_t> ended;   // streams the server ended (END_STREAM or RST_STREAM)

  void take(const char* data, size_t len) {
    pending.append(data, len);
    while (pending.size() >= 9) {
      const uint8_t* h = reinterpret_cast<const uint8_t*>(pending.data());
      uint32_t length = static_cast<uint32_t>(h[0]) << 16 | static_cast<uint32_t>(h[1]) << 8 | h[2];
      uint8_t type = h[3], flags = h[4];
      uint32_t stream = (static_cast<uint32_t>(h[5]) << 24 | static_cast<uint32_t>(h[6]) << 16 |
                         static_cast<uint32_t>(h[7]) << 8 | h[8]) &
                        0x7fffffffu;
      if (length > 16384) finding("a frame longer than the peer's default SETTINGS_MAX_FRAME_SIZE");
      if (pending.size() < 9 + length) return;
      if (first && (type != 4 || stream != 0 || (flags & 1)))
        finding("the server's first frame is not its SETTINGS");
      first = false;
      if (type > 9) finding("a frame type the server has no reason to send");
      if (type == 5) finding("a PUSH_PROMISE");
      bool on_connection = type == 4 || type == 6 || type == 7;
      if (on_connection && stream != 0) finding("SETTINGS, PING or GOAWAY on a stream");
      if ((type == 0 || type == 1 || type == 3) && stream == 0) finding("DATA, HEADERS or RST_STREAM on stream 0");
      if (type == 0 || type == 1) {
        if (!opened.count(stream)) finding("HEADERS or DATA on a stream the peer never opened");
        if (ended.count(stream)) finding("HEADERS or DATA after the server ended the stream");
        if (flags & 1) ended.insert(stream);
      }
      if (type == 3) ended.insert(stream);
      pending.erase(0, 9 + length);
    }
  }
};
frame_reader reader;

// The streams the input opens (HEADERS frames, whatever else they carry).
void note_opened(const uint8_t* p, size_t n) {
  for (size_t pos = 0; pos + 9 <= n;) {
    uint32_t length = static_cast<uint32_t>(p[pos]) << 16 | static_cast<uint32_t>(p[pos + 1]) << 8 | p[pos + 2];
    uint32_t stream = (static_cast<uint32_t>(p[pos + 5]) << 24 | static_cast<uint32_t>(p[pos + 6]) << 16 |
                       static_cast<uint32_t>(p[pos + 7]) << 8 | p[pos + 8]) &
                      0x7fffffffu;
    if (p[pos + 3] == 1) reader.opened.insert(stream);
    pos += 9 + length;
  }
}

// ---- the driver's transport ------------------------------------------------------------------
struct fake_state {
  tcp_conn* conn = nullptr;
  bool recv_out = false;
  bool send_out = false;
};
fake_state fake;

int32_t fake_accept(tcp_conn*, void*, transport_accept_cb) { return TRANSPORT_ERR_ARGS; }

int32_t fake_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  if (!conn || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (conn != fake.conn) finding("a receive on another transport than the connection's");
  if (fake.recv_out) finding("a second receive while one is outstanding");
  conn->recv_buf = uv_buf_init(buf, len);
  conn->recv_ctx = ctx;
  conn->recv_cb = cb;
  tcp_conn_hold(conn);
  fake.recv_out = true;
  return TRANSPORT_OK;
}

int32_t fake_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  if (!conn || !conn->stream || !data || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (conn != fake.conn) finding("a send on another transport than the connection's");
  if (fake.send_out) finding("a second write while one is in flight");
  reader.take(data, len);
  conn->send_buf = uv_buf_init(data, len);
  conn->send_ctx = ctx;
  conn->send_cb = cb;
  tcp_conn_hold(conn);
  fake.send_out = true;
  return TRANSPORT_OK;
}

void complete_recv(int32_t result, const char* bytes, int32_t n) {
  tcp_conn* conn = fake.conn;
  fake.recv_out = false;
  if (conn->released) {
    tcp_conn_drop(conn);
    return;
  }
  if (!conn->recv_buf.base) {
    conn->recv_buf.base = buf_pool_get(conn->recv_pool, conn->recv_buf.len);
    if (!conn->recv_buf.base) finding("no receive buffer");
    conn->recv_lent = true;
  }
  if (n > 0) memcpy(conn->recv_buf.base, bytes, static_cast<size_t>(n));
  conn->nread = n;
  if (tcp_conn_drop(conn)) _tcp_recv_notify_result(conn, result);
}

void complete_send() {
  tcp_conn* conn = fake.conn;
  fake.send_out = false;
  if (tcp_conn_drop(conn)) _tcp_send_notify_result(conn, TRANSPORT_OK);
}

// ---- the server and its loop (one for the whole run) ------------------------------------------
uv_loop_t* loop;
http_server* server;

bool calls_queued() {
  uv_mutex_lock(&server->calls.mutex);
  bool queued = !list_empty(&server->calls.queue);
  uv_mutex_unlock(&server->calls.mutex);
  return queued;
}

// A timer that is due now: the session's turn for its streams' completions.
bool timer_due() {
  bool due = false;
  uv_walk(
      loop,
      [](uv_handle_t* h, void* arg) {
        if (h->type == UV_TIMER && uv_is_active(h) && uv_timer_get_due_in(reinterpret_cast<uv_timer_t*>(h)) == 0)
          *static_cast<bool*>(arg) = true;
      },
      &due);
  return due;
}

void run_loop_turns() {
  do {
    uv_run(loop, UV_RUN_NOWAIT);
  } while (calls_queued() || loop->closing_handles);
}

bool client_alive() { return !list_empty(&server->clients); }

// ---- the host ----------------------------------------------------------------------------------
struct end_token {
  int32_t calls;
  int32_t expected;         // end callbacks due: 1, or 0 for a call refused at the interface
  http_response* response;  // the host's own record, which stays the host's when the start fails
  bool retry;               // answered again when refused with -1
};
std::vector<end_token*> tokens;
int32_t second_answers;
int32_t second_refusals;
std::map<int32_t, int> recv_end_calls;  // by request id
rng actions{1};
uint32_t body_scale = 0;
char piece_bytes[70000];

end_token* new_token() {
  end_token* t = zalloc<end_token>();
  t->expected = 1;
  tokens.push_back(t);
  return t;
}

int on_answer_end(http_request* request, int result) {
  end_token* t = static_cast<end_token*>(request->user_data);
  if (!t) finding("an end callback without its user data");
  if (++t->calls > 1) finding("an end callback called twice");
  if (result == -1) {
    free(t->response);
    t->response = nullptr;
    // Nothing was written: the request is still the host's to answer.
    if (t->retry && request->id != 0)
      http_response_status(request->client->server, request->id, 500, "Retry", nullptr, on_answer_end, new_token());
  } else if (result != 0 && result != 1) {
    finding("an end result other than 0, 1 and -1");
  }
  return 0;
}

int on_second_end(http_request*, int result) {
  ++second_refusals;
  if (result != -1) finding("a second answer to one request was not refused");
  return 0;
}

uint32_t piece_len() { return 1 + actions.below(body_scale * 64 + 64); }

int on_continue(http_request* request) {
  uv_buf_t piece = uv_buf_init(piece_bytes, piece_len());
  if (actions.below(8) == 0) piece.len = 0;  // the end of an unknown length (else a refusal)
  http_server* s = request->client->server;
  int32_t id = request->id;
  if (http_continue_write_buf(s, id, &piece) == 0 && http_continue_write_buf(s, id, &piece) != -1)
    finding("a piece offered during a write was taken");
  return 0;
}

// A streamed response; extra says which header lines the host adds (hop-by-hop ones are dropped
// on HTTP/2; a 101 is refused and the request answered again).
void start_stream(http_server* s, int32_t id, int extra) {
  static const char* const kHopByHop[] = {"Connection: keep-alive", "Transfer-Encoding: chunked", "Keep-Alive: 5",
                                          "X-Fine: yes", nullptr};
  static const char* const kSwitch[] = {"Upgrade: echo", "Connection: Upgrade", nullptr};
  http_response* response = http_create_response(s, id);
  if (!response) return;
  response->status_code = extra == 2 ? 101 : 200;
  response->reason = "OK";
  response->content_type = actions.below(2) ? "text/plain" : nullptr;
  if (extra == 1) response->extra_headers = const_cast<const char**>(kHopByHop);
  if (extra == 2) response->extra_headers = const_cast<const char**>(kSwitch);
  switch (actions.below(4)) {
    case 0: response->content_length = 0; break;
    case 1: response->content_length = -1; break;  // unknown: an empty piece ends it
    default: response->content_length = actions.below(body_scale * 256 + 1); break;
  }
  end_token* t = new_token();
  t->response = response;
  t->retry = extra == 2;
  if (http_start_write_response(s, id, response, on_continue, on_answer_end, t) != 0) {
    free(response);
    t->response = nullptr;
    t->expected = 0;
  }
}

int on_recv_data(http_request*, uv_buf_t* piece) {
  if (!piece || (piece->len && !piece->base)) finding("a body piece without bytes");
  volatile char sink = 0;
  for (size_t i = 0; i < piece->len; ++i) sink = static_cast<char>(sink ^ piece->base[i]);  // every byte readable
  return 0;
}

int32_t on_recv_end(http_request* request, int32_t status) {
  if (request->id == 0) return 0;  // placeholder: the request was gone
  if (++recv_end_calls[request->id] > 1) finding("on_recv_end called twice for one request");
  switch (actions.below(3)) {
    case 0: return 1;  // the library answers
    case 1:
      http_response_status(request->client->server, request->id, status == 0 ? 204 : 400, "Done", nullptr,
                           on_answer_end, new_token());
      return 0;
    default: start_stream(request->client->server, request->id, 0); return 0;
  }
}

struct later_call {
  http_server* server;
  int32_t id;
};

void _later(void* arg) {
  later_call* call = static_cast<later_call*>(arg);
  http_start_recv_buf(call->server, call->id, on_recv_data, on_recv_end, nullptr);
  start_stream(call->server, call->id, 0);
  free(call);
}

void check_request(const http_request* request) {
  if (request->http_major != 2 || request->http_minor != 0) finding("a stream's request is not HTTP/2.0");
  if (!request->url || !request->url[0]) finding("a stream's request without a path");
  const char* raw = request->raw_headers;
  if (!raw) return;
  // "name:value\r\n" lines: lower-case names, no bare CR or LF within a line.
  for (const char* line = raw; *line;) {
    const char* end = strstr(line, "\r\n");
    if (!end) finding("raw_headers do not end their last line with CRLF");
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
    if (!colon || colon == line) finding("a raw_headers line without a name");
    for (const char* p = line; p < colon; ++p)
      if (*p >= 'A' && *p <= 'Z') finding("an upper-case field name reached the host");
    for (const char* p = line; p < end; ++p)
      if (*p == '\r' || *p == '\n') finding("a CR or LF inside a raw_headers line");
    line = end + 2;
  }
}

int on_request(http_request* request) {
  check_request(request);
  http_server* s = request->client->server;
  int32_t id = request->id;
  switch (actions.below(10)) {
    case 0: return 1;  // refused by the handler
    case 1: return 0;  // taken, never answered: the close at the end releases it
    case 2: http_response_status(s, id, 200, "OK", nullptr, on_answer_end, new_token()); return 0;
    case 3: http_start_recv_buf(s, id, on_recv_data, on_recv_end, nullptr); return 0;
    case 4: start_stream(s, id, static_cast<int>(actions.below(2))); return 0;
    case 5: http_stop_response(s, id); return 0;
    case 6:
      http_response_status(s, id, 200, "OK", nullptr, on_answer_end, new_token());
      ++second_answers;
      http_response_status(s, id, 201, "Again", nullptr, on_second_end, nullptr);
      return 0;
    case 7: {
      later_call* call = zalloc<later_call>();
      *call = later_call{s, id};
      if (http_async_call(s, _later, call) != 0) free(call);
      return 0;
    }
    case 8: start_stream(s, id, 2); return 0;
    default:
      http_start_recv_buf(s, id, on_recv_data, on_recv_end, nullptr);
      if (actions.below(2)) http_stop_response(s, id);
      return 0;
  }
}

void quiet(int32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  server->ops.accept = fake_accept;
  server->ops.send = fake_send;
  server->ops.recv = fake_recv;
  server->reception = reception_hooks{resume_reception, limits_send_started};
  server->limits.http2 = HTTP2_PRIOR_KNOWLEDGE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* c = data;
  std::string wire(kPreface, kPrefaceLen);
  wire.append(reinterpret_cast<const char*>(data + 4), size - 4);

  rng cuts{(static_cast<uint32_t>(c[1]) << 8 | c[2]) * 2654435761u + 7};
  actions = rng{(static_cast<uint32_t>(c[1]) << 8 | c[2]) * 2246822519u + 1};
  static const uint32_t kCutLimit[8] = {1, 3, 16, 64, 512, 2048, 8192, HTTP_RECV_BUF_SIZE};
  uint32_t cut_limit = kCutLimit[c[0] & 7];
  body_scale = c[3];
  server->limits.max_head_bytes = (c[0] & 0x20) ? 256 : 0;
  server->limits.http2_max_streams = (c[0] & 0x40) ? 4 : 0;
  fake = fake_state{};
  reader = frame_reader{};
  note_opened(data + 4, size - 4);
  second_answers = 0;
  second_refusals = 0;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  uv_tcp_t* handle = zalloc<uv_tcp_t>();
  uv_tcp_init(loop, handle);
  if (uv_tcp_open(handle, fds[0]) != 0) finding("uv_tcp_open refused a socket pair");
  tcp_conn* conn = tcp_conn_new(&server->ops);
  conn->stream = handle;
  conn->recv_pool = &server->recv_pool;
  conn->write_req.data = conn;
  fake.conn = conn;

  // What the accept completion does for a listed plain client of a server that takes h2c.
  http_client* client = zalloc<http_client>();
  client->server = server;
  client->conn = conn;
  client->capture_row = -1;
  http_parser_init(&client->parser, HTTP_REQUEST);
  client->h2_prior_knowledge = true;
  list_insert_tail(&server->clients, &client->link);
  ++server->client_count;
  if (start_receive(client, _on_recv_result_header) != 0) finding("the first receive was refused");

  size_t pos = 0;
  bool ended = false;
  for (int guard = 0; guard < 200000; ++guard) {
    bool progress = false;
    if (fake.recv_out && pos < wire.size()) {
      uint32_t n = 1 + cuts.below(cut_limit);
      if (n > wire.size() - pos) n = static_cast<uint32_t>(wire.size() - pos);
      if (n > fake.conn->recv_buf.len) n = static_cast<uint32_t>(fake.conn->recv_buf.len);
      const char* piece = wire.data() + pos;
      pos += n;
      complete_recv(TRANSPORT_OK, piece, static_cast<int32_t>(n));
      progress = true;
    } else if (fake.recv_out && !ended && (c[0] & 0x18)) {
      ended = true;
      complete_recv((c[0] & 0x08) ? TRANSPORT_OK : TRANSPORT_ERR_READ, nullptr, 0);
      progress = true;
    }
    if (calls_queued() || timer_due()) {
      run_loop_turns();
      progress = true;
    }
    if (fake.send_out) {
      complete_send();
      progress = true;
    }
    if (!progress) break;
  }

  // The peer is done: whatever is still open is closed, as a server stop would.
  for (list_node* node = server->clients.next; node != &server->clients; node = node->next) {
    if (list_entry(node, http_client, link) == client) {
      close_client(client);
      break;
    }
  }
  run_loop_turns();
  // Streams' clients go with their connection.
  if (client_alive()) finding("a client is still listed after its connection closed");
  if (server->client_count != 0) finding("client_count did not return to 0");
  if (fake.recv_out) {
    fake.recv_out = false;
    if (tcp_conn_drop(conn)) finding("an open connection after the close");
  }
  if (fake.send_out) {
    fake.send_out = false;
    if (tcp_conn_drop(conn)) finding("an open connection after the close");
  }
  run_loop_turns();
  close(fds[1]);

  for (end_token* t : tokens) {
    if (t->calls != t->expected) finding("an answer did not hear its end exactly once, or a refused one did");
    free(t);
  }
  tokens.clear();
  if (second_refusals != second_answers) finding("a second answer did not hear its refusal");
  recv_end_calls.clear();
  return 0;
}
