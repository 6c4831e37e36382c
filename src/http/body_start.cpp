// The host asks for a taken request's body (http_start_recv_buf): what was kept is handed over,
// then body mode reads the rest.
#include <stdlib.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/conn.h"
#include "http/http_server.h"
#include "http/response.h"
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

void _async_http_start_recv_buf(void* arg) {
  recv_start_record* record = static_cast<recv_start_record*>(arg);
  http_start_recv_buf(record->server, record->request_id, record->on_data, record->on_end, record->user_data);
  free(record);
}
}  // namespace

extern "C" PORTICO_API int32_t http_start_recv_buf(http_server* server, int32_t request_id,
                                                   http_recv_data_cb on_data, http_recv_end_cb on_end,
                                                   void* user_data) {
  if (!server) return -1;
  if (!is_loop_thread(server)) {
    recv_start_record fields{{}, server, request_id, on_data, on_end, user_data};
    if (queue_twin(server, "http_start_recv_buf", request_id, _async_http_start_recv_buf, fields) == UV_ENOMEM) {
      return -1;
    }
    return 0;
  }

  http_request* request = find_request(server, request_id);
  if (!request) {
    http_log_internal(0, "invalid request!");
    tell_gone(on_end, 0, user_data);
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
  switch (client->recv) {
    case RECV_PAUSED_HEAD: recv_to(client, RECV_PAUSED_BODY); break;
    case RECV_HEAD:
    case RECV_AWAITING:
    case RECV_BODY_HELD:
      // A body-mode receive held back for these bytes reads on now.
      if (start_receive(client, on_recv_request_body) == 0) {
        recv_to(client, RECV_BODY);
      } else {
        recv_leave_body(client);
        http_response_status(server, request_id, 500, "Server Internal error", nullptr, nullptr, nullptr);
      }
      break;
    default: break;  // body mode reads already, or the connection is closing
  }
  client_release(client);
  return 0;
}
