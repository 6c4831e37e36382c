// Loop-side twins: a host-facing call made off the loop thread copies its arguments into a record
// and queues a twin that makes the same call on the loop thread, then frees the record.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/http_server.h"
#include "portico.h"

// Queues twin(record) with a heap copy of `fields`, a record whose first member is its
// async_call_item `call`.  The twin frees the record (with free()).  0 when queued; UV_ENOMEM
// when no record could be had, logged as "<call>, out of memory, req-id=<request_id>"; else the
// channel's refusal (the copy is gone again; whatever its fields point to stays the caller's).
template <typename Record>
int32_t queue_twin(http_server* server, const char* call, int32_t request_id, void (*twin)(void*),
                   const Record& fields) {
  Record* record = static_cast<Record*>(heap_alloc(sizeof(Record)));
  if (!record) {
    http_log_internal(0, "%s, out of memory, req-id=%d", call, request_id);
    return UV_ENOMEM;
  }
  *record = fields;
  int32_t r = call_channel_post_item(&server->calls, &record->call, twin, record);
  if (r != 0) free(record);
  return r;
}
