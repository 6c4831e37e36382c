// Request body delivery: the parser's body pieces are lent to the host straight from the receive
// buffer, then the end.  Body bytes that came before the host asked (http_start_recv_buf,
// body_start.cpp; it may ask later, or from another thread) are kept on the client and handed
// over first when it does.  A chunked body is handed over de-chunked; its end is the end of the
// message.  The bytes of a tunnel (everything after the head of a request that changed protocol)
// go the same way, raw, with no end but the connection's.
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "http/body.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/writer.h"

namespace {
// The library's answers after a body end, by status code.
const char* answer_reason(int32_t answer) { return answer == 200 ? "OK" : "Server Internal error"; }
}  // namespace

void report_body_end(http_client* client, http_request* request, int32_t status, int32_t answer,
                     const char* reason) {
  if (client->body_end_reported || !request->on_recv_end) return;
  if (request_flags(request) & REQUEST_END_DEFERRED) {
    // Reception is being started: the end is told from a later turn, never inside that call.
    deferred_end& noted = request_deferred_end(request);
    if (!noted.due) noted = deferred_end{true, static_cast<int16_t>(answer), status};
    return;
  }
  client->body_end_reported = true;
  client_hold(client);
  if (request->on_recv_end(request, status) != 0 && answer != 0) {
    http_response_status(client->server, request->id, answer, reason, nullptr, nullptr, nullptr);
  }
  client_release(client);
}

void report_deferred_end(http_client* client, http_request* request) {
  request_flags(request) &= static_cast<uint16_t>(~REQUEST_END_DEFERRED);
  deferred_end noted = request_deferred_end(request);
  request_deferred_end(request) = deferred_end{};
  if (!noted.due || client_gone(client)) return;
  // A body that was over when reception started reads as received in full during its report.
  bool done = noted.status == 0 && !request->response && request->state == REQ_COMPLETE;
  if (done) request_to(request, REQ_DONE);
  report_body_end(client, request, noted.status, noted.answer, answer_reason(noted.answer));
  if (done && !request->response && request->state == REQ_DONE) request_to(request, REQ_COMPLETE);
}

namespace {
// Hands one piece to the host.  `live` pieces come from the parser, which reports the end of the
// message right after the last one; kept pieces arrive after that end has passed.
void deliver_piece(http_client* client, http_request* request, const char* at, size_t length, bool live) {
  bool chunked = client->body_chunked;
  if (request_flags(request) & REQUEST_BODY_REFUSED) return;
  if (!chunked && request->body_received >= request->content_length) return;
  uv_buf_t piece = uv_buf_init(const_cast<char*>(at), static_cast<unsigned int>(length));
  client_hold(client);
  int refused = request->on_recv_data(request, &piece);
  request->body_received += length;
  if (refused != 0) {
    // The host wants no more of this body.  Its remaining bytes are not read, so they cannot be
    // told from a next request: the connection closes after the answer (which says so).
    request_flags(request) |= REQUEST_BODY_REFUSED | REQUEST_ASKS_CLOSE;
    report_body_end(client, request, HTTP_RECV_END_REFUSED, 500, answer_reason(500));
  } else if (!chunked && request->body_received >= request->content_length) {
    if (live && !request->response) request_to(request, REQ_DONE);
    report_body_end(client, request, 0, 200, answer_reason(200));
  }
  client_release(client);
}

// Hands one piece of a tunnel to its reader as it came: no length bounds it and no piece ends it.
void deliver_raw(http_client* client, http_request* request, const char* at, size_t length) {
  if (request_flags(request) & REQUEST_BODY_REFUSED) return;
  uv_buf_t piece = uv_buf_init(const_cast<char*>(at), static_cast<unsigned int>(length));
  client_hold(client);
  int refused = request->on_recv_data(request, &piece);
  request->body_received += length;
  if (refused != 0) {
    // Nothing more is read; a host that has not answered yet may still be answered for.
    request_flags(request) |= REQUEST_BODY_REFUSED;
    int32_t answer = request->response ? 0 : 500;
    report_body_end(client, request, HTTP_RECV_END_REFUSED, answer, answer_reason(answer));
  }
  client_release(client);
}

bool is_tunnel(http_request* request) { return (request_flags(request) & REQUEST_UPGRADE) != 0; }

// Keeps what the host has not asked for yet.  Reading stops after the block that brought such
// bytes (head mode stops after the head anyway; body mode holds its next receive back), so this
// never holds more than one receive block.
// False when no memory could be had for them (what was kept stays kept).
bool keep_early(http_client* client, const char* at, size_t length) {
  uint32_t room = HTTP_RECV_BUF_SIZE > client->early_body_len ? HTTP_RECV_BUF_SIZE - client->early_body_len : 0;
  size_t n = length < room ? length : room;
  if (n == 0) return true;
  char* kept = static_cast<char*>(heap_realloc(client->early_body, client->early_body_len + n));
  if (!kept) return false;
  client->early_body = kept;
  memcpy(client->early_body + client->early_body_len, at, n);
  client->early_body_len += static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int on_body(http_parser* parser, const char* at, size_t length) {
  http_client* client = list_entry(parser, http_client, parser);
  client->last_token = 0;
  http_request* request = client->request;
  if (!request) return 0;  // the rest of a body whose request was answered and released
  if (!request->response) request_to(request, REQ_ACCEPTED);
  if (length > 0) request_flags(request) |= REQUEST_BODY_SEEN;
  if (length == 0 || client_gone(client)) return 0;
  if (!request->on_recv_data) {
    // Bytes that cannot be kept would be lost to the host: the request fails as a parse would.
    if (!request->on_recv_end && !keep_early(client, at, length)) return -1;
    return 0;
  }
  deliver_piece(client, request, at, length, true);
  return 0;
}

bool tunnel_bytes(http_client* client, const char* at, size_t length) {
  http_request* request = client->request;
  if (!request || !is_tunnel(request) || client_gone(client)) return true;
  if (!(request_flags(request) & REQUEST_RECV_STARTED)) return keep_early(client, at, length);
  // A reader without a data callback still learns of the peer's close: the bytes go.
  if (request->on_recv_data) deliver_raw(client, request, at, length);
  return true;
}

void send_continue_if_due(http_client* client) {
  client->continue_due = false;
  http_request* request = client->request;
  if (!request || client_gone(client)) return;
  // A client that expects 100 Continue holds its body back until told to send it (or until its
  // own wait runs out): tell it, unless some of the body came anyway or the answer began.
  uint16_t& flags = request_flags(request);
  if ((flags & REQUEST_EXPECTS_CONTINUE) && !(flags & (REQUEST_CONTINUE_SENT | REQUEST_BODY_SEEN)) &&
      client->early_body_len == 0 && !client->body_complete && !request->response) {
    write_continue(client);  // refused: the client sends the body once its wait is over
  }
  flags |= REQUEST_CONTINUE_SENT;
}

void body_message_complete(http_client* client, http_request* request) {
  // A tunnel's message ends with its head; the tunnel itself ends only with the connection.
  if (client_gone(client) || client->body_end_reported || is_tunnel(request)) return;
  // Before reception starts the end is told when it does (deliver_early, or the empty body's
  // later turn).  A body with a length is over when its last byte is delivered (deliver_piece);
  // what reaches here is a chunked body, a body without bytes, or pieces the host did not take.
  if (!(request_flags(request) & REQUEST_RECV_STARTED)) return;
  if (!request->response) request_to(request, REQ_DONE);
  report_body_end(client, request, 0, 200, answer_reason(200));
  if (!request->response) request_to(request, REQ_COMPLETE);
}

void deliver_early(http_client* client, http_request* request) {
  char* kept = client->early_body;
  uint32_t kept_len = client->early_body_len;
  client->early_body = nullptr;
  client->early_body_len = 0;
  bool tunnel = is_tunnel(request);
  if (kept && request->on_recv_data) {
    if (tunnel)
      deliver_raw(client, request, kept, kept_len);
    else
      deliver_piece(client, request, kept, kept_len, false);
  }
  free(kept);
  if (tunnel) return;
  // A message already over (a chunked or an empty body, or every byte kept) ends here too.
  if (client->body_complete && client->request == request && !client_gone(client)) {
    report_body_end(client, request, 0, 200, answer_reason(200));
  }
}
