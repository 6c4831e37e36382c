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

struct status_record {
  async_call_item call;  // queued inline with the record
  http_server* server;
  int32_t request_id;
  int32_t status_code;
  const char* reason;
  http_continue_write_cb on_continue_write;
  http_response_end_cb on_response_end;
  void* user_data;
};

// The loop side of a status answer.  `told`: the unknown request was reported to on_response_end.
int32_t answer_status(http_server* server, int32_t request_id, int32_t status_code, const char* reason,
                      http_continue_write_cb on_continue_write, http_response_end_cb on_response_end,
                      void* user_data, bool* told) {
  *told = false;
  http_request* request = find_request(server, request_id);
  if (!request) {
    http_log_internal(0, "http_response_status, invalid request, id=%d", request_id);
    tell_gone(on_response_end, 0, user_data);
    *told = true;
    return -1;
  }
  http_response* response = http_create_response(server, request_id);
  if (!response) {
    http_log_internal(0, "http_response_status, out of memory, req-id=%d", request_id);
    return -1;
  }
  response->status_code = status_code;
  response->reason = reason;
  // The hand-over: from here the writer's start record owns the response (freed on refusal).
  if (start_write_response(server, request_id, response, on_continue_write, on_response_end, user_data, true) !=
      0) {
    free_response(response);
    return -1;
  }
  // A request that already holds a response keeps its user data: the writer refuses this answer.
  if (user_data && !request->response) request->user_data = user_data;
  return 0;
}

void _async_http_response_status(void* arg) {
  status_record* rec = static_cast<status_record*>(arg);
  bool told;
  int32_t r = answer_status(rec->server, rec->request_id, rec->status_code, rec->reason, rec->on_continue_write,
                            rec->on_response_end, rec->user_data, &told);
  // The caller heard 0 when this was queued: a failure here reaches it through the end callback.
  if (r != 0 && !told) tell_gone(rec->on_response_end, 0, rec->user_data);
  free(rec);
}

}  // namespace

extern "C" PORTICO_API int32_t http_response_status(http_server* server, int32_t request_id, int32_t status_code,
                                                    const char* reason, http_continue_write_cb on_continue_write,
                                                    http_response_end_cb on_response_end, void* user_data) {
  if (!server) {
    http_log_internal(0, "http_response_status, invalid arguments, id=%d", request_id);
    return -1;
  }
  // Checked on the caller's thread, while the caller can still be told.
  if (const char* fault = status_line_fault(status_code, reason)) {
    http_log_internal(0, "http_response_status, refused head (%s), req-id=%d", fault, request_id);
    return -1;
  }
  if (!is_loop_thread(server)) {
    // A refused answer will never run (the server is stopping): say so instead of a silent 0.
    status_record fields{{},       server, request_id, status_code, reason, on_continue_write, on_response_end,
                         user_data};
    int32_t r = queue_twin(server, "http_response_status", request_id, _async_http_response_status, fields);
    if (r != 0 && r != UV_ENOMEM) http_log_internal(0, "http_response_status, http_async_call fail, ret=%d", r);
    return r == 0 ? 0 : -1;
  }
  bool told;
  return answer_status(server, request_id, status_code, reason, on_continue_write, on_response_end, user_data,
                       &told);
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
  // The call channel is the one-shot wake-up that is safe to use from any thread.
  int32_t r = queue_twin(server, "http_stop_response", request_id, _async_http_stop_response,
                         stop_record{{}, server, request_id});
  if (r != 0 && r != UV_ENOMEM) http_log_internal(0, "http_stop_response, http_async_call fail, ret=%d", r);
  return r == 0 ? 0 : -1;
}
