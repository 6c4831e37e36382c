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
#include <map>
#include <set>
#include <string>

#include "fuzz_conn.h"

[[noreturn]] void fuzz::finding(const char* what) {
  fprintf(stderr, "fuzz_h2: %s\n", what);
  abort();
}

using namespace fuzz;

namespace {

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
int32_t fake_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  if (!conn || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (conn != wire.conn) finding("a receive on another transport than the connection's");
  take_recv(conn, buf, len, ctx, cb);
  return TRANSPORT_OK;
}

int32_t fake_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  if (!conn || !conn->stream || !data || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (conn != wire.conn) finding("a send on another transport than the connection's");
  if (wire.send_out) finding("a second write while one is in flight");
  reader.take(data, len);
  take_send(conn, data, len, ctx, cb);
  return TRANSPORT_OK;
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

// ---- the host ----------------------------------------------------------------------------------
std::map<int32_t, int> recv_end_calls;  // by request id

}  // namespace

int fuzz::on_answer_end(http_request* request, int result) {
  end_token* t = end_heard(request, result);
  // Nothing was written: the request is still the host's to answer.
  if (result == -1 && t->retry && request->id != 0)
    http_response_status(request->client->server, request->id, 500, "Retry", nullptr, on_answer_end, new_token());
  return 0;
}

namespace {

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
  response->content_length = random_length(4);
  end_token* t = new_token();
  t->response = response;
  t->retry = extra == 2;
  if (http_start_write_response(s, id, response, on_continue, on_answer_end, t) != 0) {
    free(response);
    t->response = nullptr;
    t->expected = 0;
  }
}

int32_t on_recv_end(http_request* request, int32_t status) {
  if (request->id == 0) return 0;  // placeholder: the request was gone
  if (++recv_end_calls[request->id] > 1) finding("on_recv_end called twice for one request");
  return answer_after_body(request, status, [](http_server* s, int32_t id) { start_stream(s, id, 0); });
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
    case 6: answer_twice(s, id); return 0;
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


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_server(on_request, fake_recv, fake_send);
  server->limits.http2 = HTTP2_PRIOR_KNOWLEDGE;
  empty_piece_one_in = 8;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* c = data;
  std::string input(kPreface, kPrefaceLen);
  input.append(reinterpret_cast<const char*>(data + 4), size - 4);

  rng cuts{(static_cast<uint32_t>(c[1]) << 8 | c[2]) * 2654435761u + 7};
  actions = rng{(static_cast<uint32_t>(c[1]) << 8 | c[2]) * 2246822519u + 1};
  static const uint32_t kCutLimit[8] = {1, 3, 16, 64, 512, 2048, 8192, HTTP_RECV_BUF_SIZE};
  uint32_t cut_limit = kCutLimit[c[0] & 7];
  body_scale = c[3];
  server->limits.max_head_bytes = (c[0] & 0x20) ? 256 : 0;
  server->limits.http2_max_streams = (c[0] & 0x40) ? 4 : 0;
  reader = frame_reader{};
  note_opened(data + 4, size - 4);
  connection conn;
  if (!open_connection(&conn)) return 0;
  // What the accept completion adds for a plain connection of a server that takes h2c.
  conn.client->h2_prior_knowledge = true;
  if (start_receive(conn.client, _on_recv_result_header) != 0) finding("the first receive was refused");

  size_t pos = 0;
  bool ended = false;
  for (int guard = 0; guard < 200000; ++guard) {
    bool progress = false;
    if (wire.recv_out && pos < input.size()) {
      uint32_t n = 1 + cuts.below(cut_limit);
      if (n > input.size() - pos) n = static_cast<uint32_t>(input.size() - pos);
      if (n > wire.conn->recv_buf.len) n = static_cast<uint32_t>(wire.conn->recv_buf.len);
      const char* piece = input.data() + pos;
      pos += n;
      complete_recv(TRANSPORT_OK, piece, static_cast<int32_t>(n));
      progress = true;
    } else if (wire.recv_out && !ended && (c[0] & 0x18)) {
      ended = true;
      complete_recv((c[0] & 0x08) ? TRANSPORT_OK : TRANSPORT_ERR_READ, nullptr, 0);
      progress = true;
    }
    if (calls_queued() || timer_due()) {
      run_loop_turns();
      progress = true;
    }
    if (wire.send_out) {
      complete_send(TRANSPORT_OK);
      progress = true;
    }
    if (!progress) break;
  }

  close_connection(&conn);

  check_tokens();
  recv_end_calls.clear();
  return 0;
}
