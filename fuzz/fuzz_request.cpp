// Bytes arriving on one connection, cut at points the fuzzer chooses, through the receive state
// machine, the request parser and its capture handlers into a real client record, with a host
// that refuses, takes, answers, streams (known and unknown lengths), opens tunnels, receives
// bodies and stops requests, and a server that answers refused heads when the input says so.
//
// The connection runs on a transport of this file's own (the server's operation table is the
// seam): receives and sends complete when the driver below says so, which stands for later turns
// of the loop.  Everything else is the library's: the client record, the call channel on a real
// libuv loop, the writer and the status answers.  Each input gets a fresh client that is closed and
// released before the next one, so LeakSanitizer sees every record of an input freed.
//
// Input: an 8-byte control block, then the bytes of the connection.
//   c[0] bits 0-2: size class of the cuts; bit 3: the peer ends with EOF; bit 4: with a read
//        error; bit 5: keep-alive on; bit 6: a progress callback; bit 7: one receive is refused
//   c[1..2]: seed of the cuts        c[3..4]: seed of the host's actions
//   c[5]: bit 7 set: send number (c[5] & 7) fails; bit 3: refused heads are answered
//   c[6]: size of streamed bodies and of their pieces
//   c[7]: the host's actions allowed (a bit each, 0 = all)
//
// Checked besides memory safety and leaks: one receive and one write at most in flight per
// connection; every response head is whole; no body byte beyond Content-Length reaches the
// transport; every end callback is called exactly once; a piece offered while one is in flight
// and a second answer are refused.
#include <map>
#include <string>
#include <vector>

#include "fuzz_conn.h"

[[noreturn]] void fuzz::finding(const char* what) {
  fprintf(stderr, "fuzz_request: %s\n", what);
  abort();
}

using namespace fuzz;

namespace {

// ---- the driver's transport ------------------------------------------------------------------
struct fake_state {
  const http_client* client = nullptr;  // the context of the interim "100 Continue" write
  int32_t sends = 0;
  int32_t fail_send = -1;    // index of the send that completes with a write error
  bool refuse_recv = false;  // refuse one receive (the next one after the first block)
  int32_t recvs = 0;
};
fake_state fake;

int32_t fake_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb) {
  if (!conn || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (wire.recv_out) finding("a second receive while one is outstanding");
  ++fake.recvs;
  if (fake.refuse_recv && fake.recvs == 2) return TRANSPORT_ERR_READ;
  take_recv(conn, buf, len, ctx, cb);
  return TRANSPORT_OK;
}

// Body bytes handed to the transport, per response.
std::map<const http_response*, int64_t> body_sent;

int32_t fake_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb) {
  if (!conn || !conn->stream || !data || !cb || len == 0) return TRANSPORT_ERR_ARGS;
  if (wire.send_out) finding("a second write while one is in flight");
  // Every write but the interim answer to "Expect: 100-continue" carries its response.
  const http_response* response = ctx == fake.client ? nullptr : static_cast<const http_response*>(ctx);
  if (response && response->request && response->request->state == REQ_SENDING_HEAD) {
    std::string head(data, len);
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || len < 4 || head.compare(len - 4, 4, "\r\n\r\n") != 0 ||
        head.find("\r\n\r\n") != len - 4) {
      finding("a response head that is not whole");
    }
    for (size_t i = 0; i < len; ++i) {
      if ((head[i] == '\r' && (i + 1 == len || head[i + 1] != '\n')) ||
          (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) || head[i] == '\0')
        finding("a CR, LF or NUL of the host's text reached a response head");
    }
    if (len < 12 || head[9] < '1' || head[9] > '9' || head[10] < '0' || head[10] > '9' || head[11] < '0' ||
        head[11] > '9' || (len > 12 && head[12] != ' '))
      finding("a status line without a three-digit status from 100 to 999");
    body_sent[response] = 0;
  } else if (response) {
    int64_t& sent = body_sent[response];
    sent += len;
    // Only a body framed by its Content-Length has a bound to check (chunk framing, the pieces
    // of an unknown length and a tunnel's raw bytes have none).
    bool by_length = response->request && response->request->client->framing == BODY_LENGTH;
    if (by_length && sent > response->content_length)
      finding("body bytes beyond Content-Length reached the transport");
  } else {
    // The library's own heads (100 Continue, the answer to a refused head) are whole.
    std::string head(data, len);
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 || len < 4 || head.find("\r\n\r\n") != len - 4)
      finding("a head of the library's own that is not whole");
  }
  take_send(conn, data, len, ctx, cb);
  return TRANSPORT_OK;
}

// The send that the control block says fails completes with a write error.
void complete_send_counted() { complete_send(fake.sends++ == fake.fail_send ? TRANSPORT_ERR_WRITE : TRANSPORT_OK); }

// ---- the host ----------------------------------------------------------------------------------
int32_t recv_ends_wrong;
uint8_t allowed_actions = 0xff;

}  // namespace

int fuzz::on_answer_end(http_request* request, int result) {
  if (request->response) body_sent.erase(request->response);
  end_heard(request, result);
  return 0;
}

namespace {

void start_stream(http_server* s, int32_t id) {
  http_response* response = http_create_response(s, id);
  response->status_code = 200;
  response->reason = "OK";
  response->content_type = actions.below(2) ? "text/plain" : nullptr;
  response->connection = static_cast<uint8_t>(actions.below(3));
  response->content_length = random_length(5);
  end_token* t = new_token();
  t->response = response;
  http_start_write_response(s, id, response, on_continue, on_answer_end, t);
}

std::map<int32_t, int> recv_end_calls;  // by request id

int32_t on_recv_end(http_request* request, int32_t status) {
  if (request->id != 0 && ++recv_end_calls[request->id] > 1) ++recv_ends_wrong;
  if (request->id == 0) return 0;  // placeholder: the request was gone
  return answer_after_body(request, status, start_stream);
}

// Texts a careless host hands over as reasons, media types and header lines: the unsafe ones are
// refused without a byte written, and the request can still be answered.
const char* const kHostTexts[] = {"OK",  "",     "Fine Thing", "A\r\nX-Injected: 1",     "B\n",
                                  "C\r", "D\tE", "x/y",        "\r\n\r\nHTTP/1.1 200 OK"};
const int32_t kStatuses[] = {200, 0, 99, 100, 204, 304, 999, 1000, -1, INT32_MAX, INT32_MIN, 404};

const char* host_text() { return kHostTexts[actions.below(sizeof kHostTexts / sizeof *kHostTexts)]; }

bool line_safe(const char* text) { return !text || !strpbrk(text, "\r\n"); }

// One answering call with arguments a host may get wrong (a null server or piece, an id that names
// no request, a status out of range, CR or LF in its texts), then the answer a careful host gives.
// Arguments are checked first: a call refused for them returns -1 and calls no end callback.  An
// id unknown on the loop thread is refused too but told once through a placeholder; every
// accepted call ends exactly once.
void careless_call(http_server* s, int32_t id) {
  bool unknown = actions.below(4) == 0;
  int32_t target = unknown ? id + 1 + static_cast<int32_t>(actions.below(1000)) : id;
  http_server* to = actions.below(8) == 0 ? nullptr : s;
  int32_t status = kStatuses[actions.below(sizeof kStatuses / sizeof *kStatuses)];
  bool sound = to && status >= 100 && status <= 999;
  end_token* t = new_token();
  int32_t r = 0;
  switch (actions.below(5)) {
    case 0: {
      const char* reason = host_text();
      sound = sound && line_safe(reason);
      r = http_response_status(to, target, status, reason, nullptr, on_answer_end, t);
      break;
    }
    case 1: {
      http_response* response = http_create_response(s, target);
      response->status_code = status;
      response->reason = host_text();
      response->content_type = actions.below(2) ? host_text() : nullptr;
      const char* extra[] = {host_text(), actions.below(2) ? host_text() : nullptr, nullptr};
      response->extra_headers = actions.below(2) ? extra : nullptr;
      response->content_length = actions.below(body_scale * 64 + 1);
      sound = sound && line_safe(response->reason) && line_safe(response->content_type);
      for (const char** line = response->extra_headers; line && *line; ++line)
        sound = sound && **line && line_safe(*line);
      t->response = response;
      r = http_start_write_response(to, target, response, on_continue, on_answer_end, t);
      // Formatted or refused: the texts on this frame are not read again.
      response->extra_headers = nullptr;
      if (r != 0) {
        free(response);  // refused at the call: still the host's
        t->response = nullptr;
      }
      break;
    }
    case 2: {
      uv_buf_t piece = uv_buf_init(piece_bytes, piece_len());
      t->expected = 0;
      r = http_continue_write_buf(to, target, actions.below(4) == 0 ? nullptr : &piece);
      if (r == 0) finding("a piece before any response was taken");
      break;
    }
    case 3:
      sound = to != nullptr;
      r = http_response_refuse(to, target, nullptr, on_answer_end, t);
      break;
    default:
      t->expected = 0;
      r = http_start_recv_buf(to, target, on_recv_data, on_recv_end, nullptr);
      break;
  }
  if (!to && r != -1) finding("a call with a null server was not refused");
  if (r != 0 && t->expected) t->expected = sound && unknown ? 1 : 0;
  if (r == 0 && !sound && t->expected) finding("an unsafe status line or header text was taken");
  // The request is answerable whatever came before: a second answer is refused and told so.
  http_response_status(s, id, 200, "OK", nullptr, on_answer_end, new_token());
}

// A 101 to the request (a tunnel when it asked for an upgrade, else an ordinary answer), with its
// bytes read back and pieces written until an empty one closes it.
void start_tunnel(http_server* s, int32_t id) {
  static const char* const kSwitch[] = {"Upgrade: echo", "Connection: Upgrade", nullptr};
  http_response* response = http_create_response(s, id);
  response->status_code = 101;
  response->reason = "Switching Protocols";
  response->extra_headers = const_cast<const char**>(kSwitch);
  end_token* t = new_token();
  t->response = response;
  http_start_write_response(s, id, response, on_continue, on_answer_end, t);
  if (actions.below(4) != 0) http_start_recv_buf(s, id, on_recv_data, on_recv_end, nullptr);
}

struct later_call {
  http_server* server;
  int32_t id;
  int action;
};

void _later(void* arg) {
  later_call* call = static_cast<later_call*>(arg);
  if (call->action == 0) {
    http_start_recv_buf(call->server, call->id, on_recv_data, on_recv_end, nullptr);
  } else {
    http_start_recv_buf(call->server, call->id, on_recv_data, on_recv_end, nullptr);
    start_stream(call->server, call->id);
  }
  free(call);
}

void queue_later(http_server* s, int32_t id, int action) {
  later_call* call = zalloc<later_call>();
  *call = later_call{s, id, action};
  if (http_async_call(s, _later, call) != 0) free(call);
}

int on_request(http_request* request) {
  http_server* s = request->client->server;
  int32_t id = request->id;
  int action;
  do {
    action = static_cast<int>(actions.below(11));
  } while (action < 8 && !(allowed_actions & (1u << action)));
  switch (action) {
    case 0: return 1;  // refused: the connection goes without an answer
    case 1: return 0;  // taken, never answered: the close at the end releases it
    case 2: http_response_status(s, id, 200, "OK", nullptr, on_answer_end, new_token()); return 0;
    case 3: http_start_recv_buf(s, id, on_recv_data, on_recv_end, nullptr); return 0;
    case 4: start_stream(s, id); return 0;
    case 5: http_stop_response(s, id); return 0;
    case 6: answer_twice(s, id); return 0;
    case 7: queue_later(s, id, 0); return 0;
    case 8: queue_later(s, id, 1); return 0;
    case 9: careless_call(s, id); return 0;
    default: start_tunnel(s, id); return 0;
  }
}

int on_progress(http_request*, uint64_t, uint64_t, uint32_t) { return 0; }


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_server(on_request, fake_recv, fake_send);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* c = data;
  const char* input = reinterpret_cast<const char*>(data + 8);
  size_t input_len = size - 8;

  rng cuts{(static_cast<uint32_t>(c[1]) << 8 | c[2]) * 2654435761u + 1};
  actions = rng{(static_cast<uint32_t>(c[3]) << 8 | c[4]) * 2246822519u + 1};
  static const uint32_t kCutLimit[8] = {1, 3, 16, 64, 512, 2048, 8192, HTTP_RECV_BUF_SIZE};
  uint32_t cut_limit = kCutLimit[c[0] & 7];
  allowed_actions = c[7] ? c[7] : 0xff;
  body_scale = c[6];
  fake = fake_state{};
  connection conn;
  if (!open_connection(&conn)) return 0;
  http_client* client = conn.client;
  fake.client = client;
  fake.fail_send = (c[5] & 0x80) ? (c[5] & 7) : -1;
  server->limits.error_responses = (c[5] & 0x08) ? 1 : 0;
  fake.refuse_recv = (c[0] & 0x80) != 0;
  recv_ends_wrong = 0;
  if (c[0] & 0x20) client->keepalive_timeout_ms = (c[0] & 0x40) ? -1 : 60000;
  if (c[0] & 0x40) client->progress_cb = on_progress;

  if (start_receive(client, _on_recv_result_header) != 0) finding("the first receive was refused");

  size_t pos = 0;
  bool ended = false;
  for (int guard = 0; guard < 100000; ++guard) {
    bool progress = false;
    if (wire.recv_out && pos < input_len) {
      uint32_t n = 1 + cuts.below(cut_limit);
      if (n > input_len - pos) n = static_cast<uint32_t>(input_len - pos);
      if (n > wire.conn->recv_buf.len) n = static_cast<uint32_t>(wire.conn->recv_buf.len);
      const char* piece = input + pos;
      pos += n;
      complete_recv(TRANSPORT_OK, piece, static_cast<int32_t>(n));
      progress = true;
    } else if (wire.recv_out && !ended && (c[0] & 0x18)) {
      ended = true;
      if (c[0] & 0x08)
        complete_recv(TRANSPORT_OK, nullptr, 0);  // the peer's orderly close
      else
        complete_recv(TRANSPORT_ERR_READ, nullptr, 0);
      progress = true;
    }
    if (calls_queued()) {
      run_loop_turns();
      progress = true;
    }
    if (wire.send_out) {
      complete_send_counted();
      progress = true;
    }
    if (!progress) break;
  }

  close_connection(&conn);

  check_tokens();
  if (recv_ends_wrong) finding("on_recv_end called twice for one request");
  recv_end_calls.clear();
  body_sent.clear();
  return 0;
}
