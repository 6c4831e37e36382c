// The host asks for a taken request's body (http_start_recv_buf): what was kept is handed over,
// then body mode reads the rest.  The end of the body is never told inside that call: an end
// that comes during it (a body that was over already, a refusal) and the end of a body without
// bytes are told from a later turn.  For a request that changes protocol the "body" is every
// byte after its head, read until the connection goes.
#include <stdlib.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/body.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/receive.h"
#include "http/request.h"
#include "http/twin.h"

namespace {
struct recv_start_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
  http_recv_data_cb on_data;
  http_recv_end_cb on_end;
  void* user_data;
};

// The later turn of a start made on the loop thread.
struct deferred_end_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
  http_recv_end_cb on_end;
  void* user_data;
};

void _async_report_deferred_end(void* arg) {
  deferred_end_record* record = static_cast<deferred_end_record*>(arg);
  http_request* request = find_request(record->server, record->request_id);
  if (request) {
    http_client* client = request->client;
    client_hold(client);
    report_deferred_end(client, request);
    client_release(client);
  } else {
    // The connection went meanwhile (or the server stopped): the end was deferred, so the host
    // has heard nothing yet.
    tell_gone(record->on_end, 0, record->user_data);
  }
  free(record);
}

// Every failure of a reception start ends here (its log line is written where it was found);
// told through a placeholder, as a start that never took its request.
int32_t recv_failed(http_recv_end_cb on_end, void* user_data, bool caller_heard_0, bool unknown_request) {
  return answer_failed(on_end, nullptr, user_data, caller_heard_0, unknown_request);
}

// The loop thread's part; `queued`: the caller heard 0 when the twin was queued.
int32_t start_recv(http_server* server, int32_t request_id, http_recv_data_cb on_data, http_recv_end_cb on_end,
                   void* user_data, bool queued) {
  http_request* request = find_request(server, request_id);
  if (!request) {
    http_log_internal(0, "invalid request!");
    return recv_failed(on_end, user_data, queued, true);
  }
  uint16_t& flags = request_flags(request);
  // A second start would replace callbacks whose end may already have been told.
  if (flags & REQUEST_RECV_STARTED) {
    http_log_internal(0, "http_start_recv_buf, reception already started, req-id=%d", request_id);
    return recv_failed(on_end, user_data, queued, false);
  }
  http_client* client = request->client;
  if (user_data) request->user_data = user_data;
  request->on_recv_data = on_data;
  request->on_recv_end = on_end;
  request->body_received = 0;
  flags |= REQUEST_RECV_STARTED | REQUEST_END_DEFERRED;

  client_hold(client);
  if ((flags & REQUEST_EXPECTS_CONTINUE) && client->request == request) {
    // Started from the request handler, the rest of the block may still bring body bytes.
    if (client->parse_begin) {
      client->continue_due = true;
    } else {
      send_continue_if_due(client);
    }
  }
  deliver_early(client, request);
  if (flags & REQUEST_BODY_REFUSED) {
    // The host refused the body among the kept bytes: nothing more is read for it.
    recv_leave_body(client);
  } else {
    // At most one receive per connection: body mode's serves every later request too.  While a
    // pipelined request waits nothing is read; body mode then starts reading when it resumes.
    switch (client->recv) {
      case RECV_PAUSED_HEAD: recv_to(client, RECV_PAUSED_BODY); break;
      case RECV_HEAD:
      case RECV_AWAITING:
      case RECV_BODY_STOPPED: {
        // A body-mode receive stopped for these bytes reads on now.
        int32_t code = start_receive(client, on_recv_request_body);
        if (code == 0) {
          recv_to(client, RECV_BODY);
        } else {
          recv_leave_body(client);
          // The library answers; the host still hears how its reception ended.
          report_body_end(client, request, code, 0, nullptr);
          http_response_status(server, request_id, 500, "Server Internal error", nullptr, nullptr, nullptr);
        }
        break;
      }
      default: break;  // body mode reads already, or the connection is closing
    }
  }
  // A body without bytes ends with its message, which is over by the next turn unless its head
  // is still coming (its end is then told when the message completes).  A tunnel has no body of
  // its own: it ends with its connection (or a refusal).
  bool empty = !(flags & REQUEST_UPGRADE) && !client->body_chunked && request->content_length == 0 &&
               !client->body_end_reported;
  bool told_later = false;
  if (on_end && (request_deferred_end(request).due || empty)) {
    deferred_end_record* later = static_cast<deferred_end_record*>(heap_alloc(sizeof(deferred_end_record)));
    if (later) {
      *later = deferred_end_record{{}, server, request_id, on_end, request->user_data};
      told_later = call_channel_post_item(&server->calls, &later->call, _async_report_deferred_end, later) == 0;
      if (!told_later) free(later);
    } else {
      http_log_internal(0, "http_start_recv_buf, out of memory, req-id=%d", request_id);
    }
  }
  // Nothing to tell later, or no later turn to be had: then now rather than never.
  if (!told_later) report_deferred_end(client, request);
  client_release(client);
  return 0;
}

void _async_http_start_recv_buf(void* arg) {
  recv_start_record* record = static_cast<recv_start_record*>(arg);
  start_recv(record->server, record->request_id, record->on_data, record->on_end, record->user_data, true);
  free(record);
}
}  // namespace

extern "C" PORTICO_API int32_t http_start_recv_buf(http_server* server, int32_t request_id,
                                                   http_recv_data_cb on_data, http_recv_end_cb on_end,
                                                   void* user_data) {
  if (!server) {
    http_log_internal(0, "http_start_recv_buf, null server");
    return recv_failed(on_end, user_data, false, false);
  }
  // Several loops: the call goes to the loop of the request's own shard.
  server = shard_of(server, request_id);
  if (is_loop_thread(server)) return start_recv(server, request_id, on_data, on_end, user_data, false);
  recv_start_record fields{{}, server, request_id, on_data, on_end, user_data};
  int32_t r = queue_twin(server, "http_start_recv_buf", request_id, _async_http_start_recv_buf, fields);
  if (r == 0) return 0;
  // A call that cannot be carried to the loop (no memory, a server that is stopping) is refused.
  if (r == -1) http_log_internal(0, "http_start_recv_buf, server stopped, req-id=%d", request_id);
  return recv_failed(on_end, user_data, false, false);
}
