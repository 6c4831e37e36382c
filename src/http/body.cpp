// Request body reception: the host asks for a taken request's body with http_start_recv_buf and
// gets its pieces lent straight from the receive buffer, then the end.
//
// Body bytes that came in the block that completed the head, before the host asked (it may ask
// later, or from another thread), are kept on the client and handed over first when it does.
// A chunked body is handed over de-chunked; its end is the end of the message.
#include <stdlib.h>
#include <string.h>

#include "http/conn.h"
#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/server.h"
#include "http/response.h"

namespace {
struct recv_start_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
  http_recv_data_cb on_data;
  http_recv_end_cb on_end;
  void* user_data;
};

// Reports the end of a body once; a non-zero answer asks the library to answer the request.
void report_end(http_client* client, http_request* request, int32_t status, int32_t answer, const char* reason) {
  if (client->body_end_reported || !request->on_recv_end) return;
  client->body_end_reported = true;
  client_hold(client);
  if (request->on_recv_end(request, status) != 0) {
    http_response_status(client->server, request->id, answer, reason, nullptr, nullptr, nullptr);
  }
  client_release(client);
}

// Hands one piece to the host.  `live` pieces come from the parser, which reports the end of the
// message right after the last one; kept pieces arrive after that end has passed.
void deliver_piece(http_client* client, http_request* request, const char* at, size_t length, bool live) {
  bool chunked = client->body_chunked;
  if (!chunked && request->body_received >= request->content_length) return;
  uv_buf_t piece = uv_buf_init(const_cast<char*>(at), static_cast<unsigned int>(length));
  client_hold(client);
  request->on_recv_data(request, &piece);
  request->body_received += length;
  if (!chunked && request->body_received >= request->content_length) {
    if (live && !request->response) request->state = REQ_DONE;
    report_end(client, request, 0, 200, "OK");
  }
  client_release(client);
}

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

// Reception has just started: the kept bytes first, then the end if the message is already over.
void deliver_early(http_client* client, http_request* request) {
  char* kept = client->early_body;
  uint32_t kept_len = client->early_body_len;
  client->early_body = nullptr;
  client->early_body_len = 0;
  if (kept && request->on_recv_data) deliver_piece(client, request, kept, kept_len, false);
  free(kept);
  if (client->body_chunked && client->body_complete && client->request == request && !client->close_scheduled) {
    report_end(client, request, 0, 200, "OK");
  }
}

void _async_http_start_recv_buf(void* arg) {
  recv_start_record* record = static_cast<recv_start_record*>(arg);
  http_start_recv_buf(record->server, record->request_id, record->on_data, record->on_end, record->user_data);
  free(record);
}
}  // namespace

int on_body(http_parser* parser, const char* at, size_t length) {
  http_client* client = list_entry(parser, http_client, parser);
  client->last_token = 0;
  http_request* request = client->request;
  if (!request) return 0;  // the rest of a body whose request was answered and released
  if (!request->response) request->state = REQ_ACCEPTED;
  if (length > 0) request_flags(request) |= REQUEST_BODY_SEEN;
  if (length == 0 || client->close_scheduled) return 0;
  if (!request->on_recv_data) {
    // Bytes that cannot be kept would be lost to the host: the request fails as a parse would.
    if (!request->on_recv_end && !keep_early(client, at, length)) return -1;
    return 0;
  }
  deliver_piece(client, request, at, length, true);
  return 0;
}

void send_continue_if_due(http_client* client) {
  client->continue_due = false;
  http_request* request = client->request;
  if (!request || client->close_scheduled) return;
  // A client that expects 100 Continue holds its body back until told to send it (or until its
  // own wait runs out): tell it, unless some of the body came anyway or the answer began.
  uint8_t& flags = request_flags(request);
  if ((flags & REQUEST_EXPECTS_CONTINUE) && !(flags & (REQUEST_CONTINUE_SENT | REQUEST_BODY_SEEN)) &&
      client->early_body_len == 0 && !client->body_complete && !request->response) {
    write_continue(client);  // refused: the client sends the body once its wait is over
  }
  flags |= REQUEST_CONTINUE_SENT;
}

void body_message_complete(http_client* client, http_request* request) {
  if (client->close_scheduled) return;
  if (!request->on_recv_data && !request->on_recv_end) return;  // told when reception starts
  if (!request->response) request->state = REQ_DONE;
  report_end(client, request, 0, 200, "OK");
  if (!request->response) request->state = REQ_COMPLETE;
}

extern "C" PORTICO_API int32_t http_start_recv_buf(http_server* server, int32_t request_id, http_recv_data_cb on_data,
                                                   http_recv_end_cb on_end, void* user_data) {
  if (!server) return -1;
  if (!is_loop_thread(server)) {
    recv_start_record* record = static_cast<recv_start_record*>(heap_alloc(sizeof(recv_start_record)));
    if (!record) {
      http_log_internal(0, "http_start_recv_buf, out of memory, req-id=%d", request_id);
      return -1;
    }
    *record = recv_start_record{{}, server, request_id, on_data, on_end, user_data};
    // A refused call never runs: the record is still ours.
    if (call_channel_post_item(&server->calls, &record->call, _async_http_start_recv_buf, record) != 0) free(record);
    return 0;
  }

  http_request* request = find_request(server, request_id);
  if (!request) {
    http_log_internal(0, "invalid request!");
    if (on_end) {
      http_request placeholder;
      placeholder_request(&placeholder, 0, user_data);
      on_end(&placeholder, -1);
    }
    return -1;
  }
  http_client* client = request->client;
  if (user_data) request->user_data = user_data;
  request->on_recv_data = on_data;
  request->on_recv_end = on_end;
  request->body_received = 0;

  client_hold(client);
  if ((request_flags(request) & REQUEST_EXPECTS_CONTINUE) && client->request == request) {
    // Started from the request handler, the rest of the block may still bring body bytes.
    if (client->parse_begin) {
      client->continue_due = true;
    } else {
      send_continue_if_due(client);
    }
  }
  deliver_early(client, request);
  // At most one receive per connection: body mode's serves every later request too.  While a
  // pipelined request waits nothing is read; body mode then starts reading when it resumes.
  if (client->paused && !client->close_scheduled) {
    client->body_mode = true;
  } else if ((!client->body_mode || client->body_held) && !client->close_scheduled) {
    // A body-mode receive held back for these bytes reads on now.
    client->body_held = false;
    if (start_receive(client, on_recv_request_body) == 0) {
      client->body_mode = true;
    } else {
      client->body_mode = false;
      http_response_status(server, request_id, 500, "Server Internal error", nullptr, nullptr, nullptr);
    }
  }
  client_release(client);
  return 0;
}
