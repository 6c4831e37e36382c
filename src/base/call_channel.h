// The call channel: any thread queues fn(arg) for the loop thread, which runs the calls one per
// wake-up, first in, first out.  Each server has one; it knows nothing of servers.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "base/list.h"

struct call_channel {
  uv_async_t* async;  // the wake-up; null once closed (the channel then refuses)
  uv_mutex_t mutex;   // guards queue and the closed state of async
  list_node queue;    // async_call_item.node
  uv_idle_t* idle;    // runs calls queued on the loop thread itself (no wake-up needed)
  uv_thread_t loop_thread;
  bool loop_thread_set;  // loop_thread is valid (read with acquire by any thread)
  bool host_refused;     // the host's calls are refused (guarded by mutex): its server is stopping
};

// One queued call.  The host's calls are allocated by the channel; a library record that is
// queued anyway can carry its item inline (call_channel_post_item), which saves an allocation.
struct async_call_item {
  list_node node;
  void* arg;
  void (*fn)(void*);
  bool internal;  // the library's own loop-side twin: it still runs when the loop has ended
  bool embedded;  // lives inside the record that fn releases: the channel never frees it
};

// Makes the queue, its lock and the wake-up handles on `loop`.  0, or the libuv code with nothing
// left to undo.
int32_t call_channel_init(call_channel* channel, uv_loop_t* loop);
// The calling thread runs the loop from now on.
void call_channel_enter_loop(call_channel* channel);
// True when the caller runs on the loop thread (never before call_channel_enter_loop).
bool call_channel_on_loop(const call_channel* channel);
// Queues a call of the host's (http_async_call): one that is still queued when the loop has
// ended never runs.  0, -1 when closed or refusing the host's calls, or the libuv code of the
// failed wake-up.
int32_t call_channel_post_host(call_channel* channel, void (*fn)(void*), void* arg);
// The same for the library's own loop-side twins: a twin still queued when the loop has ended
// runs at teardown (finding no request) instead of being dropped with its record.
int32_t call_channel_post(call_channel* channel, void (*fn)(void*), void* arg);
// call_channel_post with an item inside the caller's record, which fn (run or dropped at
// teardown) releases; while queued, the record must not go.  0 or the refusal (the record is
// then still the caller's).
int32_t call_channel_post_item(call_channel* channel, async_call_item* item, void (*fn)(void*), void* arg);
// From now on the host's calls are refused (-1); the library's own still go through until the
// channel closes.  Any thread.
void call_channel_refuse_host(call_channel* channel);
// True once call_channel_refuse_host has run.  Any thread.
bool call_channel_refusing_host(call_channel* channel);
// Closes the channel: from now on it refuses; queued calls stay unrun.
void call_channel_close(call_channel* channel);
// Teardown on the loop thread, once the loop has ended: frees the calls that never ran, running
// the library's own.
void call_channel_drop_queued(call_channel* channel);
// Destroys the lock, the last thing the channel has.
void call_channel_destroy(call_channel* channel);
