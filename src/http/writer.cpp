// Response writing: the head as one write, then the host's pieces one write at a time (framed as
// chunks when the length is unknown), then the keep-alive decision.
#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/client.h"
#include "http/head_format.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response.h"
#include "http/twin.h"
#include "http/writer.h"
#include "transport/tcp_conn.h"

namespace {

// Queued records carry their call-channel item: one allocation per call.
struct start_record {
  async_call_item call;
  http_server* server;
  int32_t request_id;
  http_response* response;
  http_continue_write_cb on_continue_write;
  http_response_end_cb on_response_end;
  void* user_data;
  // A library-made response (status answers), or a host's record that no end callback could hand
  // back, is the record's: freed unless attach_response hands it on to its request.
  bool owned;
  start_record* next;  // kept on the client (kept_starts), in call order
};

struct continue_record {
  async_call_item call;
  http_server* server;
  int32_t request_id;
  uv_buf_t* piece;
};

// A record that closes the connection of a client held for it, from a later turn.
struct release_record {
  async_call_item call;
  http_client* client;
};

constexpr uint32_t kDefaultProgressIntervalMs = 200;

const char kCodingLine[] = "Transfer-Encoding: chunked\r\n";
const char kLastChunk[] = "0\r\n\r\n";
const char kCrlf[] = "\r\n";

// A negative length is unknown until the body's ending piece makes it known (length_known).
bool body_complete(const http_response* response) {
  return response->content_length >= 0 && response->sent_pos - response->range_start >= response->content_length;
}

void length_known(http_response* response) {
  response->content_length = response->sent_pos - response->range_start;
}

void _async_release_client(void* arg) {
  release_record* rec = static_cast<release_record*>(arg);
  client_release(rec->client);
  free(rec);
}

// Closes the connection from a later turn, so that the end callbacks the close calls never run
// inside the host's call that caused it; the hold keeps the client (and the server's stop) until
// then.  Without a record for that turn it closes at once.
void close_later(http_client* client) {
  client_hold(client);
  close_client(client);
  if (queue_twin(client->server, "http_continue_write_buf", 0, _async_release_client, release_record{{}, client}) !=
      0)
    client_release(client);
}

void drop_owned(start_record* rec) {
  // A record handed over twice is already attached through its first start: it is the request's.
  if (rec->owned && rec->response && !rec->response->request) free_response(rec->response);
  rec->response = nullptr;
}

// The hand-over of a response to its request: from here the request owns it and releases it
// with itself (free_request -> finish_response).  Before, the start record owned a library-made
// response, a file response belonged to its sender, and a host's record to the host.
void attach_response(start_record* rec, http_request* request) {
  http_response* response = rec->response;
  assert(!response->request && (!request->response || request->response == response) &&
         "a response is attached to one request, once");
  response->on_continue_write = rec->on_continue_write;
  response->on_response_end = rec->on_response_end;
  response->request = request;
  request->response = response;
  rec->response = nullptr;
  rec->owned = false;
  if (response->file_send) {
    response_owner* owner = static_cast<response_owner*>(response->file_send);
    owner->attached(owner);
  }
}

// Every refusal of a start ends here.  A caller still in its call hears -1 and keeps its record.
// Once it has heard 0 (every start is kept or queued, also on the loop thread, so the loop
// side's refusals come after the call returned) it hears -1 through on_response_end: with the
// request itself where it lives and nothing of this start went out (the host may answer it
// again), else through a placeholder; and the record goes back to whoever handed it over (freed
// here when owned; a file sender frees its own when told).  `close`: the connection goes too,
// once the host has been told.
int32_t start_failed(start_record* rec, http_request* request, bool caller_heard_0, bool close) {
  assert((!close || request) && "only a request's connection can be closed");
  if (!caller_heard_0) return answer_failed(rec->on_response_end, nullptr, rec->user_data, false, false);
  http_client* client = request ? request->client : nullptr;
  if (client) client_hold(client);
  answer_failed(rec->on_response_end, request, rec->user_data, true, false);
  if (close) close_client(client);
  drop_owned(rec);
  free(rec);
  if (client) client_release(client);
  return -1;
}

void _on_write_result(tcp_conn* conn, int32_t result, char* data, uint32_t len, void* ctx);

// Whether the connection closes once this response is complete: the host or the connection's
// keep-alive time-out says so, the request asked for it, or a body that the client was told to
// hold back (it expects 100 Continue) was never asked for, so its bytes cannot be told from the
// next request.
bool closes_after(http_client* client, http_request* request, const http_response* response) {
  uint16_t flags = request_flags(request);
  if (response->connection == 2 || client->keepalive_timeout_ms == 0) return true;
  if (flags & REQUEST_ASKS_CLOSE) return true;
  return (flags & REQUEST_EXPECTS_CONTINUE) && !(flags & REQUEST_CONTINUE_SENT) && !client->body_complete;
}

// Whether the request speaks a version before HTTP/1.1, whose connections close unless the head
// says otherwise.
bool before_one_one(const http_request* request) {
  return request->http_major < 1 || (request->http_major == 1 && request->http_minor == 0);
}

// A Transfer-Encoding line among the host's extra lines: the host codes the body itself.
bool host_codes_body(const http_response* response) {
  static const char kName[] = "transfer-encoding:";
  if (!response->extra_headers) return false;
  for (const char* const* entry = response->extra_headers; *entry; ++entry) {
    if (strncasecmp(*entry, kName, sizeof kName - 1) == 0) return true;
  }
  return false;
}

// What the head says and how the body goes, decided once before the head is formatted.
struct body_plan {
  body_framing framing;
  bool closes;       // the connection closes after the response
  uint8_t line;      // the connection line the head gets: 0 the record's own, 1 keep-alive, 2 close
  bool coding_line;  // the head says "Transfer-Encoding: chunked"
  bool no_length;    // the head says no length, whatever the record holds (a tunnel)
  bool no_body;      // a length unknown, but the answer has no body (HEAD, 1xx, 204, 304)
};

body_plan plan_body(http_client* client, http_request* request, const http_response* response) {
  body_plan plan{};
  int32_t status = response->status_code;
  bool connect_ok = request->method == HTTP_METHOD_CONNECT && status >= 200 && status < 300;
  if ((request_flags(request) & REQUEST_UPGRADE) && (status == 101 || connect_ok)) {
    // The head goes out as the host wrote it (its Upgrade and Connection lines included); the
    // connection ends with the tunnel.
    plan.framing = BODY_TUNNEL;
    plan.closes = true;
    plan.no_length = true;
    return plan;
  }
  plan.closes = closes_after(client, request, response);
  if (response->content_length < 0) {
    bool headless = (status >= 100 && status < 200) || status == 204 || status == 304;
    bool host_coded = host_codes_body(response);
    if (headless || request->method == HTTP_HEAD) {
      // The head describes the body a GET would get; nothing follows it.
      plan.no_body = true;
      plan.coding_line = !headless && !host_coded && !before_one_one(request);
    } else if (host_coded || before_one_one(request) || request->http_major >= 2) {
      // Only the close can end a body the library does not frame: the host's own coding (which
      // the library cannot follow), or no coding an HTTP/1.0 client knows.  An HTTP/2 stream
      // frames every piece itself and ends with the stream.
      plan.framing = BODY_AS_IS;
      plan.closes = true;
    } else {
      plan.framing = BODY_CHUNKED;
      plan.coding_line = true;
    }
  }
  // The close line wherever the connection closes after the response, and the keep-alive line
  // wherever an HTTP/1.0 connection stays open (its client would otherwise wait for the close).
  plan.line = plan.closes ? 2 : before_one_one(request) ? 1 : 0;
  return plan;
}

// The head as http_response_make writes it (with the Date line when the server has one), with
// the plan's connection line and coding line; the host's record keeps its own connection mode
// and length.
int make_head(http_server* server, http_response* response, const body_plan& plan) {
  uint8_t mode = response->connection;
  int64_t length = response->content_length;
  if (plan.line) response->connection = plan.line;
  if (plan.no_length) response->content_length = -1;
  int len = server_head_make(server, &response->head_buf, response);
  response->connection = mode;
  response->content_length = length;
  if (len <= 0 || !plan.coding_line) return len;
  // In front of the empty line that ends the head.
  size_t add = sizeof kCodingLine - 1;
  size_t total = static_cast<size_t>(len) + add;
  if (total > response->head_buf.len) return -1;
  char* end = response->head_buf.base + len - 2;
  memcpy(end, kCodingLine, add);
  memcpy(end + add, kCrlf, 2);
  if (total < response->head_buf.len) response->head_buf.base[total] = '\0';
  return static_cast<int>(total);
}

// Formats the head into the response's head_buf before anything is attached or sent.  Without a
// head buffer of the host's the connection's own serves: the previous response of this connection
// has left the transport (responses are written one after the other), and the buffer is never
// freed with the record (finish_response): it goes back to the server's pool when no request of
// the connection is left.  A head too long for it (or no head buffer to be had) gets a buffer of
// its own, freed with the record.  On failure (-1) head_buf is as the host left it.
int format_head(http_client* client, http_response* response, const body_plan& plan) {
  bool own_buf = !response->head_buf.base;
  int head_len = -1;
  if (own_buf) {
    char* inline_buf = client_head_buf(client);
    response->head_buf = uv_buf_init(inline_buf, inline_buf ? HTTP_HEAD_INLINE_SIZE : 0);
  }
  if (response->head_buf.base) head_len = make_head(client->server, response, plan);
  // A text the head cannot carry fails in any buffer.
  if (head_len <= 0 && own_buf && !head_text_fault(response)) {
    char* own = static_cast<char*>(heap_alloc(HTTP_HEAD_BUF_SIZE));
    response->head_buf = own ? uv_buf_init(own, HTTP_HEAD_BUF_SIZE) : uv_buf_init(nullptr, 0);
    head_len = own ? make_head(client->server, response, plan) : -1;
  }
  if (head_len <= 0 && own_buf) {
    if (response->head_buf.base != client->head_inline) free(response->head_buf.base);
    response->head_buf = uv_buf_init(nullptr, 0);
  }
  return head_len > 0 ? head_len : -1;
}

// The connection goes before the 100 Continue that a start waits for is out.
void drop_waiting_start(void* start) { start_failed(static_cast<start_record*>(start), nullptr, true, false); }

// The client's progress callback learns the position and the rate, at most once per interval.
void report_send_progress(http_response* response) {
  http_request* request = response->request;
  http_client* client = request->client;
  if (!client->progress_cb || response->content_length == 0) return;
  uint64_t now = uv_hrtime() / 1000000;
  uint64_t interval = client->progress_interval_ms ? client->progress_interval_ms : kDefaultProgressIntervalMs;
  uint64_t elapsed = now - client->progress_last_ms;
  if (elapsed == 0) return;
  if (client->progress_last_ms != 0 && elapsed < interval && !body_complete(response)) return;
  uint64_t pos = static_cast<uint64_t>(response->sent_pos);
  // The last report may belong to an earlier response of this connection that ended further on:
  // then count this response's bytes so far.
  uint64_t bytes = pos >= client->progress_last_pos
                       ? pos - client->progress_last_pos
                       : static_cast<uint64_t>(response->sent_pos - response->range_start);
  double rate = static_cast<double>(bytes) / (static_cast<double>(elapsed) / 1000.0);
  uint32_t bytes_per_sec;
  if (!(rate < 9223372036854775808.0))  // also NaN: never convert an out-of-range double
    bytes_per_sec = UINT32_MAX;
  else
    bytes_per_sec = static_cast<uint32_t>(static_cast<int64_t>(rate));
  // While the length is unknown the end is 0; the ending piece makes it known.
  uint64_t end = response->content_length < 0 ? 0 : static_cast<uint64_t>(end_target(response));
  client->progress_cb(request, pos, end, bytes_per_sec);
  client->progress_last_ms = now;
  client->progress_last_pos = pos;
}

// A write of an earlier response of the connection (not the 100 Continue a start waits for) is
// with the transport, or an earlier request's response is still being written.
bool earlier_in_progress(http_client* client, http_request* request) {
  if (send_busy(client) && client->send != SEND_CONTINUE) return true;
  return client->detached && client->detached != request && client->detached->response;
}

void _async_http_start_write_response(void* arg) {
  start_record* rec = static_cast<start_record*>(arg);
  if (!is_loop_thread(rec->server)) http_log_internal(0, "_async_http_start_write_response, wrong thread.");

  http_request* request = rec->response ? find_request(rec->server, rec->request_id) : nullptr;
  if (!request) {
    http_log_internal(0, "_async_http_start_write_response, invalid request, id=%d", rec->request_id);
    start_failed(rec, nullptr, true, false);
    return;
  }
  http_response* response = rec->response;
  // A request is answered once: a second answer is refused and its record stays the caller's.
  if (request->response && (request->response != response || response->request)) {
    http_log_internal(0, "_async_http_start_write_response, request already answered, req-id=%d", rec->request_id);
    start_failed(rec, nullptr, true, false);
    return;
  }
  http_client* client = request->client;
  if (client->send == SEND_CONTINUE && !client->waiting_start) {
    // The 100 Continue goes first; this start runs again when it is out.
    client->waiting_start = rec;
    client->drop_waiting = drop_waiting_start;
    return;
  }
  // Responses on one connection go out in order, one write at a time: while an earlier request's
  // response is still being written, a later one cannot start.
  if (rec->user_data) request->user_data = rec->user_data;
  // Also a 100 Continue still being written refuses a start beside the one that waits for it.
  if (send_busy(client) || earlier_in_progress(client, request)) {
    http_log_internal(0, "_async_http_start_write_response, earlier response in progress, req-id=%d",
                      rec->request_id);
    start_failed(rec, request, true, false);
    return;
  }

  if (!stream_writable(client)) {
    http_log_internal(1, "_async_http_start_write_response, uv_is_closing || !uv_is_writable, req-id=%d",
                      rec->request_id);
    // The response never starts: its end callback hears so once, then the connection goes.
    start_failed(rec, request, true, true);
    return;
  }

  if (request->http_major >= 2 && response->status_code == 101) {
    // An HTTP/2 stream cannot change protocol: nothing went out and the request stays answerable.
    http_log_internal(0, "_async_http_start_write_response, no 101 on HTTP/2, req-id=%d", request->id);
    start_failed(rec, request, true, false);
    return;
  }
  // Decided once, before the head says it: a later change of the connection's options does not
  // turn a head that promised to keep the connection into a lie.
  body_plan plan = plan_body(client, request, response);
  response->http_major = 1;
  response->http_minor = 1;
  int head_len = format_head(client, response, plan);
  if (head_len < 0) {
    // Never send a truncated head.  Nothing went out: the request stays answerable, and the record
    // goes back to whoever handed it over (a file sender frees its own when told).
    if (const char* fault = head_text_fault(response))
      http_log_internal(0, "_async_http_start_write_response, refused head (%s), req-id=%d", fault, request->id);
    else
      http_log_internal(0, "_async_http_start_write_response, head does not fit, req-id=%d", request->id);
    start_failed(rec, request, true, false);
    return;
  }
  attach_response(rec, request);
  free(rec);
  client->body_write_failed = false;
  client->framing = plan.framing;
  // From here the record is the library's: its length says what the writer still waits for.
  if (plan.no_body) response->content_length = 0;
  if (plan.framing != BODY_LENGTH) {
    // A body of unknown length counts its bytes from 0, whatever range the record named: its
    // ending piece makes the count its length.
    response->range_start = response->range_total = 0;
    response->sent_pos = 0;
  }
  if (plan.framing == BODY_TUNNEL) {
    response->content_length = -1;
    // Reception carries raw bytes from here; the request lives until the tunnel closes.
    request_flags(request) |= REQUEST_TUNNEL;
  }
  if (plan.closes) request_flags(request) |= REQUEST_CLOSES;
  // No 100 Continue after the answer has begun.
  request_flags(request) |= REQUEST_CONTINUE_SENT;
  request_to(request, REQ_SENDING_HEAD);
  // A body that the host hands over from on_continue_write usually follows at once: the transport
  // may keep the head back and write both with one system call (it writes the head alone when
  // no piece came, see below).
  client->conn->more_follows = response->on_continue_write && request->method != HTTP_HEAD &&
                               response->content_length != 0;
  int32_t r = client->conn->ops->send(client->conn, response->head_buf.base, static_cast<uint32_t>(head_len),
                                      response, _on_write_result);
  if (r != 0) {
    http_log_internal(1, "_async_http_start_write_response, send fail, req-id=%d, err=%d", request->id, r);
    close_client(client);
    return;
  }
  send_to(client, SEND_HEAD);
  client->server->reception.send_started(client);
}

// The client's kept starts, in call order; `refuse`: the connection goes, each hears -1 (through
// a placeholder, as a start that waited for a 100 Continue).  A start made by a callback that
// one of them calls joins the list and runs in the same loop.
void run_kept_starts(http_client* client, bool refuse) {
  while (start_record* rec = static_cast<start_record*>(client->kept_starts)) {
    client->kept_starts = rec->next;
    rec->next = nullptr;
    if (refuse) {
      start_failed(rec, nullptr, true, false);
      continue;
    }
    // Behind an earlier response still being written (body mode parses the next request while it
    // goes out) the start waits for a later turn, as one made outside the callbacks would: the
    // write's completion, due at the start of that turn, usually frees the connection for it.
    http_request* request = find_request(rec->server, rec->request_id);
    if (request && request->client == client && earlier_in_progress(client, request) &&
        queue_twin(rec->server, "http_start_write_response", rec->request_id, _async_http_start_write_response,
                   *rec) == 0) {
      free(rec);
      continue;
    }
    _async_http_start_write_response(rec);
  }
}

// Kept on the client behind the starts already kept; UV_ENOMEM (logged) when no record could be
// had.
int32_t keep_start(http_client* client, const start_record& fields) {
  start_record* rec = static_cast<start_record*>(heap_alloc(sizeof(start_record)));
  if (!rec) {
    http_log_internal(0, "http_start_write_response, out of memory, req-id=%d", fields.request_id);
    return UV_ENOMEM;
  }
  *rec = fields;
  rec->next = nullptr;
  start_record** tail = reinterpret_cast<start_record**>(&client->kept_starts);
  while (*tail) tail = &(*tail)->next;
  *tail = rec;
  client->run_kept = run_kept_starts;
  return 0;
}

// The head never goes out inside the caller's call.  On the loop thread, while a callback of the
// request's client is on the stack, the start is kept on the client and runs when the outermost
// one returns (in this turn, after whatever else the host does in its callback); else it runs
// from a later turn.  0 when kept or queued, else UV_ENOMEM or the channel's refusal (logged);
// the record is then still the caller's.
int32_t queue_start(const start_record& fields) {
  if (is_loop_thread(fields.server)) {
    http_request* request = find_request(fields.server, fields.request_id);
    http_client* client = request ? request->client : nullptr;
    if (client && client->hold > 0 && !client_gone(client)) return keep_start(client, fields);
  }
  int32_t r = queue_twin(fields.server, "http_start_write_response", fields.request_id,
                         _async_http_start_write_response, fields);
  if (r != 0 && r != UV_ENOMEM) {
    http_log_internal(0, "http_start_write_response, http_async_call fail, ret=%d", r);
  }
  return r;
}

// Every refusal of a piece ends here (its log line is written where it was found), and changes
// nothing.  A caller still in its call hears -1; a twin's caller, which heard 0, hears nothing
// more of this piece: a piece has no end callback of its own, the response's on_response_end
// tells once how the whole body ended.
int32_t piece_failed(bool caller_heard_0) {
  (void)caller_heard_0;
  return -1;
}

// The loop side of a piece; `queued`: the caller heard 0 when the twin was queued.  A piece the
// transport refused has closed the connection: the end callback reports it (1), so the piece
// counts as taken.
int32_t put_piece(http_server* server, int32_t request_id, uv_buf_t* piece, bool queued) {
  http_request* request = find_request(server, request_id);
  if (!request) {
    http_log_internal(0, "invalid request!");
    return piece_failed(queued);
  }
  return write_piece(request, piece) == -1 ? piece_failed(queued) : 0;
}

void _async_http_continue_write_buf(void* arg) {
  continue_record* rec = static_cast<continue_record*>(arg);
  put_piece(rec->server, rec->request_id, rec->piece, true);
  free(rec);
}
}  // namespace

int32_t start_write_response(http_server* server, int32_t request_id, http_response* response,
                             http_continue_write_cb on_continue_write, http_response_end_cb on_response_end,
                             void* user_data, bool owned) {
  return queue_start(start_record{
      {}, server, request_id, response, on_continue_write, on_response_end, user_data, owned, nullptr});
}

extern "C" PORTICO_API int32_t http_start_write_response(http_server* server, int32_t request_id,
                                                         http_response* response,
                                                         http_continue_write_cb on_continue_write,
                                                         http_response_end_cb on_response_end, void* user_data) {
  // A record refused on the loop goes back through on_response_end's -1; without that callback
  // nobody could take it back, so the writer frees it itself.
  start_record call{{},        server, request_id, response, on_continue_write, on_response_end,
                    user_data, false,  nullptr};
  call.owned = on_response_end == nullptr;
  if (!server || !response) {
    http_log_internal(0, "http_start_write_response, invalid arguments, id=%d", request_id);
    return start_failed(&call, nullptr, false, false);
  }
  // Several loops: the call goes to the loop of the request's own shard.
  call.server = shard_of(server, request_id);
  // Checked where the caller can still be told: the texts are the caller's and live at least until
  // the head has been formatted.
  if (const char* fault = head_text_fault(response)) {
    http_log_internal(0, "http_start_write_response, refused head (%s), req-id=%d", fault, request_id);
    return start_failed(&call, nullptr, false, false);
  }
  return queue_start(call) == 0 ? 0 : start_failed(&call, nullptr, false, false);
}

extern "C" PORTICO_API int32_t http_continue_write_buf(http_server* server, int32_t request_id, uv_buf_t* piece) {
  if (!server || !piece) {
    http_log_internal(0, "http_continue_write_buf, invalid arguments, id=%d", request_id);
    return piece_failed(false);
  }
  // Several loops: the call goes to the loop of the request's own shard.
  server = shard_of(server, request_id);
  if (is_loop_thread(server)) return put_piece(server, request_id, piece, false);
  int32_t r = queue_twin(server, "http_continue_write_buf", request_id, _async_http_continue_write_buf,
                         continue_record{{}, server, request_id, piece});
  if (r == 0) return 0;
  if (r != UV_ENOMEM) http_log_internal(0, "http_continue_write_buf, http_async_call fail, ret=%d", r);
  return piece_failed(false);
}

namespace {
// A piece's write went to the transport (r 0: the write channel is busy until it completes), or
// the transport refused it: the body cannot be complete, and the connection goes from a later turn.
int32_t piece_started(http_client* client, int32_t r) {
  if (r != 0) {
    client->body_write_failed = true;
    close_later(client);
    return r;
  }
  send_to(client, SEND_PIECE);
  client->server->reception.send_started(client);
  return 0;
}

// The empty piece of a body without a length: its length is known now.  A chunked body ends with
// the last chunk, whose completion ends the response; any other ends with the connection, from a
// later turn (on_response_end hears 0 there, never inside the call that handed the piece).
int32_t end_body(http_request* request) {
  http_client* client = request->client;
  http_response* response = request->response;
  length_known(response);
  if (client->framing != BODY_CHUNKED) {
    request_to(request, REQ_DONE);
    if (client->conn->ops->finish) client->conn->ops->finish(client->conn);
    close_later(client);
    return 0;
  }
  int32_t r = client->conn->ops->send(client->conn, const_cast<char*>(kLastChunk), sizeof kLastChunk - 1, response,
                                      _on_write_result);
  return piece_started(client, r);
}

// One piece as one chunk: its size line, the piece, CR LF.  The transport writes the framing around
// the host's bytes where it can; else the chunk is copied whole into a buffer of its own.
int32_t send_chunk(http_client* client, http_response* response, char* data, uint32_t len) {
  char* line = client->chunk_line;
  char* stop = std::to_chars(line, line + sizeof client->chunk_line - 2, len, 16).ptr;
  memcpy(stop, kCrlf, 2);
  uv_buf_t size_line = uv_buf_init(line, static_cast<unsigned>(stop + 2 - line));
  uv_buf_t after = uv_buf_init(const_cast<char*>(kCrlf), 2);
  const transport_ops& ops = *client->conn->ops;
  if (ops.send_framed)
    return ops.send_framed(client->conn, size_line, data, len, after, response, _on_write_result);
  char* copy = client->chunk_copy;
  memcpy(copy, size_line.base, size_line.len);
  memcpy(copy + size_line.len, data, len);
  memcpy(copy + size_line.len + len, kCrlf, 2);
  int32_t r = ops.send(client->conn, copy, size_line.len + len + 2, response, _on_write_result);
  if (r != 0) {
    free(copy);
    client->chunk_copy = nullptr;
  }
  return r;
}
}  // namespace

int32_t write_piece(http_request* request, uv_buf_t* piece) {
  http_client* client = request->client;
  if (send_busy(client)) {
    http_log_internal(0, "http_continue_write_buf, previous write in flight, req-id=%d", request->id);
    return -1;
  }
  http_response* response = request->response;
  // Refused pieces change nothing: the request can still be answered, or its body go on.
  if (!response || !response->request) {
    http_log_internal(0, "http_continue_write_buf, no response started, req-id=%d", request->id);
    return -1;
  }
  // A known length ends with its last byte, so an empty piece is a mistake; an unknown length
  // ends with the empty piece, after which nothing more is taken.
  bool unknown = client->framing != BODY_LENGTH;
  int64_t due = bytes_due(response);
  if (!unknown && (piece->len == 0 || due <= 0)) {
    http_log_internal(0, "http_continue_write_buf, empty piece or nothing due, req-id=%d", request->id);
    return -1;
  }
  if (unknown && response->content_length >= 0) {
    http_log_internal(0, "http_continue_write_buf, body already ended, req-id=%d", request->id);
    return -1;
  }
  uint64_t len = piece->len;
  if (!unknown && len > static_cast<uint64_t>(due)) len = static_cast<uint64_t>(due);
  // A chunk's framing and its bytes fit one send.
  uint64_t most = client->framing == BODY_CHUNKED ? UINT32_MAX - sizeof client->chunk_line : UINT32_MAX;
  if (len > most) len = most;
  bool copies = client->framing == BODY_CHUNKED && len > 0 && !client->conn->ops->send_framed;
  if (copies && !(client->chunk_copy = static_cast<char*>(heap_alloc(len + sizeof client->chunk_line)))) {
    http_log_internal(0, "http_continue_write_buf, out of memory, req-id=%d", request->id);
    return -1;
  }
  if (!stream_writable(client)) {
    free(client->chunk_copy);
    client->chunk_copy = nullptr;
    close_later(client);
    return 0;
  }
  if (len == 0) return end_body(request);

  // Counted before the write starts: a write the transport refuses still counts as handed over.
  response->sent_pos += static_cast<int64_t>(len);
  int32_t r = client->framing == BODY_CHUNKED
                  ? send_chunk(client, response, piece->base, static_cast<uint32_t>(len))
                  : client->conn->ops->send(client->conn, piece->base, static_cast<uint32_t>(len), response,
                                            _on_write_result);
  return piece_started(client, r);
}

// The next piece straight from an open file, where the transport can send file bytes itself.
// TRANSPORT_DECLINED leaves everything as it was: the caller hands the piece over with
// write_piece.  Other refusals are the caller's to handle (the connection is not closed here).
int32_t write_file_piece(http_request* request, int file, int64_t offset, uint32_t len) {
  http_client* client = request->client;
  if (!client->conn->ops->send_file || send_busy(client)) return TRANSPORT_DECLINED;
  http_response* response = request->response;
  if (!stream_writable(client) || !response || !response->request || offset != response->sent_pos)
    return TRANSPORT_DECLINED;
  int64_t due = bytes_due(response);
  if (due <= 0) return TRANSPORT_DECLINED;
  if (static_cast<int64_t>(len) > due) len = static_cast<uint32_t>(due);
  int32_t r = client->conn->ops->send_file(client->conn, file, offset, len, response, _on_write_result);
  if (r == TRANSPORT_DECLINED) return r;
  response->sent_pos += static_cast<int64_t>(len);
  if (r != 0) {
    client->body_write_failed = true;
    return r;
  }
  send_to(client, SEND_PIECE);
  client->server->reception.send_started(client);
  return 0;
}

namespace {

void _on_write_result(tcp_conn* conn, int32_t result, char* data, uint32_t len, void* ctx) {
  (void)conn;
  (void)data;
  http_response* response = static_cast<http_response*>(ctx);
  http_request* request = response->request;
  http_client* client = request->client;
  send_to(client, SEND_IDLE);
  free(client->chunk_copy);
  client->chunk_copy = nullptr;

  // Host callbacks below may close the connection; the close waits for the release.
  client_hold(client);
  if (result != 0) {
    // A file that shrank under a send from the file fails as a read from it would.
    if (result == TRANSPORT_ERR_FILE)
      http_log_internal(0, "read file cb error %d", 0);
    else
      http_log_internal(0, "write buf err %d or client is closing", result);
    if (request->state == REQ_SENDING_BODY && len > 0) client->body_write_failed = true;
    close_client(client);
    client_release(client);
    return;
  }
  bool head_done = request->state == REQ_SENDING_HEAD;
  if (head_done && request->method == HTTP_HEAD) {
    // The answer to HEAD is its head: the body it describes is complete without being sent.
    response->sent_pos = end_target(response);
    if (!body_complete(response)) response->sent_pos = response->range_start + response->content_length;
  } else {
    report_send_progress(response);
  }
  if (head_done) request_to(request, REQ_SENDING_BODY);

  if (!body_complete(response)) {
    if (response->on_continue_write) response->on_continue_write(request);
    // No piece came at once (the host answers later): the head must not wait for it.
    if (!send_busy(client) && client->conn) tcp_flush(client->conn);
    client_release(client);
    return;
  }
  request_to(request, REQ_DONE);
  if (client->conn->ops->finish) client->conn->ops->finish(client->conn);
  if (request_flags(request) & REQUEST_CLOSES) {
    close_client(client);
  } else {
    free_request(request);
    client->server->reception.resume(client);
  }
  client_release(client);
}

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

void _on_continue_written(tcp_conn*, int32_t result, char*, uint32_t, void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  send_to(client, SEND_IDLE);
  start_record* waiting = static_cast<start_record*>(client->waiting_start);
  client->waiting_start = nullptr;
  client_hold(client);
  if (result != 0) {
    http_log_internal(0, "write buf err %d or client is closing", result);
    close_client(client);
  }
  // A start that waited runs now; on a closing connection it hears -1 like any late start.
  if (waiting) _async_http_start_write_response(waiting);
  client_release(client);
}
}  // namespace

bool write_continue(http_client* client) {
  if (send_busy(client) || !stream_writable(client)) return false;
  client->conn->more_follows = false;
  int32_t r = client->conn->ops->send(client->conn, const_cast<char*>(kContinue), sizeof kContinue - 1, client,
                                      _on_continue_written);
  if (r != 0) return false;
  send_to(client, SEND_CONTINUE);
  return true;
}
