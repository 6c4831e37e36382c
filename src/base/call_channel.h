// The call channel's life inside the server frame.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "base/list.h"

struct http_server;

// Makes the queue and the wake-up handle on the server's loop (call_mutex is already made).
int32_t call_channel_init(http_server* server);
// Closes the channel: from now on http_async_call refuses; queued calls stay unrun.
void call_channel_close(http_server* server);
// http_async_call for the library's own loop-side twins: a twin still queued when the loop has
// ended runs at teardown (finding no request) instead of being dropped with its record.
int32_t call_channel_post(http_server* server, void (*fn)(void*), void* arg);
// One queued call.  http_async_call allocates it; a library record that is queued anyway can
// carry it inline (call_channel_post_item), which saves an allocation per call.
struct async_call_item {
  list_node node;
  void* arg;
  void (*fn)(void*);
  bool internal;  // the library's own loop-side twin: it still runs when the loop has ended
  bool embedded;  // lives inside the record that fn releases: the channel never frees it
};
// call_channel_post with an item inside the caller's record, which fn (run or dropped at
// teardown) releases; while queued, the record must not go.  0 or the refusal (the record is
// then still the caller's).
int32_t call_channel_post_item(http_server* server, async_call_item* item, void (*fn)(void*), void* arg);
// Frees the calls that never ran, running the library's own (teardown, loop thread).
void call_channel_drop_queued(http_server* server);
void _async_call_callback(uv_async_t* handle);
