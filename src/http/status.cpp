// Head-only status answers and the stop of a response.
#include <stdlib.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/client.h"
#include "http/head_format.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response.h"
#include "http/twin.h"
#include "http/writer.h"

namespace {
// Loop side of http_stop_response, queued on the call channel.
struct stop_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
};

void _async_http_stop_response(void* record) {
  stop_record* stop = static_cast<stop_record*>(record);
  http_request* request = find_request(stop->server, stop->request_id);
  if (request && request->client) close_client(request->client);
  free(stop);
}

// The arguments of one status answer, as the caller gave them.
struct status_call {
  http_server* server;
  int32_t request_id;
  int32_t status_code;
  const char* reason;
  http_continue_write_cb on_continue_write;
  http_response_end_cb on_response_end;
  void* user_data;
};

struct status_record {
  async_call_item call;  // queued inline with the record
  status_call args;
};

// A status answer's failures all go through answer_failed, told through a placeholder: the
// library's own record of the answer never reached its request.
int32_t status_failed(const status_call& c, bool caller_heard_0, bool unknown_request) {
  return answer_failed(c.on_response_end, nullptr, c.user_data, caller_heard_0, unknown_request);
}

// The loop side of a status answer; `queued`: the caller heard 0 when the twin was queued.
int32_t answer_status(const status_call& c, bool queued) {
  http_request* request = find_request(c.server, c.request_id);
  if (!request) {
    http_log_internal(0, "http_response_status, invalid request, id=%d", c.request_id);
    return status_failed(c, queued, true);
  }
  http_response* response = http_create_response(c.server, c.request_id);
  if (!response) {
    http_log_internal(0, "http_response_status, out of memory, req-id=%d", c.request_id);
    return status_failed(c, queued, false);
  }
  response->status_code = c.status_code;
  response->reason = c.reason;
  // The hand-over: from here the writer's start record owns the response (freed on refusal).
  if (start_write_response(c.server, c.request_id, response, c.on_continue_write, c.on_response_end, c.user_data,
                           true) != 0) {
    free_response(response);
    return status_failed(c, queued, false);
  }
  // A request that already holds a response keeps its user data: the writer refuses this answer.
  if (c.user_data && !request->response) request->user_data = c.user_data;
  return 0;
}

void _async_http_response_status(void* arg) {
  status_record* rec = static_cast<status_record*>(arg);
  answer_status(rec->args, true);
  free(rec);
}

}  // namespace

extern "C" PORTICO_API int32_t http_response_status(http_server* server, int32_t request_id, int32_t status_code,
                                                    const char* reason, http_continue_write_cb on_continue_write,
                                                    http_response_end_cb on_response_end, void* user_data) {
  status_call c{server, request_id, status_code, reason, on_continue_write, on_response_end, user_data};
  if (!server) {
    http_log_internal(0, "http_response_status, invalid arguments, id=%d", request_id);
    return status_failed(c, false, false);
  }
  // Several loops: the call goes to the loop of the request's own shard.
  c.server = server = shard_of(server, request_id);
  // Checked on the caller's thread, while the caller can still be told.
  if (const char* fault = status_line_fault(status_code, reason)) {
    http_log_internal(0, "http_response_status, refused head (%s), req-id=%d", fault, request_id);
    return status_failed(c, false, false);
  }
  if (is_loop_thread(server)) return answer_status(c, false);
  // A refused answer will never run (the server is stopping): say so instead of a silent 0.
  int32_t r = queue_twin(server, "http_response_status", request_id, _async_http_response_status,
                         status_record{{}, c});
  if (r == 0) return 0;
  if (r != UV_ENOMEM) http_log_internal(0, "http_response_status, http_async_call fail, ret=%d", r);
  return status_failed(c, false, false);
}

extern "C" PORTICO_API int32_t http_response_refuse(http_server* server, int32_t request_id,
                                                    http_continue_write_cb on_continue_write,
                                                    http_response_end_cb on_response_end, void* user_data) {
  return http_response_status(server, request_id, 400, "Bad Request", on_continue_write, on_response_end,
                              user_data);
}

extern "C" PORTICO_API int32_t http_stop_response(http_server* server, int32_t request_id) {
  if (!server) {
    http_log_internal(0, "http_stop_response, invalid arguments, id=%d", request_id);
    return -1;
  }
  // Several loops: the call goes to the loop of the request's own shard.
  server = shard_of(server, request_id);
  // The call channel is the one-shot wake-up that is safe to use from any thread.
  int32_t r = queue_twin(server, "http_stop_response", request_id, _async_http_stop_response,
                         stop_record{{}, server, request_id});
  if (r != 0 && r != UV_ENOMEM) http_log_internal(0, "http_stop_response, http_async_call fail, ret=%d", r);
  return r == 0 ? 0 : -1;
}
