// The loop-thread call channel: any thread queues fn(arg); the loop runs the calls one per wake-up,
// first in, first out.
#include "base/call_channel.h"

#include <stdlib.h>

#include "base/alloc.h"
#include "portico.h"

namespace {
struct mutex_guard {
  explicit mutex_guard(uv_mutex_t* m) : m_(m) { uv_mutex_lock(m_); }
  ~mutex_guard() { uv_mutex_unlock(m_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;
  uv_mutex_t* m_;
};

// Takes the first queued item off the queue, or null when it is empty.  The caller holds the
// channel's lock while another thread may still queue; the drop at teardown runs without it,
// once the closed channel refuses every queueing.
async_call_item* pop_first(list_node* queue) {
  if (list_empty(queue)) return nullptr;
  list_node* first = queue->next;
  list_remove(first);
  return list_entry(first, async_call_item, node);
}

// Runs an item's call (unless it is dropped unrun) and frees the item.  An embedded item goes with
// its record, which the call may release.
void finish_item(async_call_item* item, bool run) {
  bool embedded = item->embedded;
  if (run) item->fn(item->arg);
  if (!embedded) free(item);
}

// Runs the first queued call; true when further calls remain and the channel is still open.
bool run_one_call(call_channel* channel) {
  async_call_item* item;
  bool more;
  {
    mutex_guard lock(&channel->mutex);
    item = pop_first(&channel->queue);
    more = !list_empty(&channel->queue);
  }
  if (!item) return false;
  finish_item(item, true);
  return more && channel->async;
}

void _call_idle_callback(uv_idle_t* handle) {
  call_channel* channel = static_cast<call_channel*>(handle->data);
  uv_idle_stop(handle);
  if (run_one_call(channel) && channel->idle) uv_idle_start(channel->idle, _call_idle_callback);
}
// Queues an item whose fields are set; a refused item stays the caller's.
int32_t enqueue(call_channel* channel, async_call_item* item) {
  int err = 0;
  // On the loop thread the call runs from the idle phase of the next turn: no wake-up needed.
  bool on_loop = call_channel_on_loop(channel);
  {
    // The closed test, the append and the signal happen under the lock that the stop takes to
    // clear `async`, so a signal never reaches a handle that is closing.
    mutex_guard lock(&channel->mutex);
    if (!channel->async || (channel->host_refused && !item->internal)) return -1;
    list_insert_tail(&channel->queue, &item->node);
    if (!on_loop) {
      err = uv_async_send(channel->async);
      if (err) list_remove(&item->node);
    }
  }
  if (on_loop) {
    uv_idle_start(channel->idle, _call_idle_callback);
    return 0;
  }
  if (err) {
    http_log_internal(0, "http_async_call, uv_async_send fail, err=%d, %s", err, uv_strerror(err));
    return err;
  }
  return 0;
}

int32_t post(call_channel* channel, void (*fn)(void*), void* arg, bool internal) {
  if (!fn) return -1;
  // Every field is set below: no zero-fill needed (and malloc takes the small-block fast path).
  async_call_item* item = static_cast<async_call_item*>(heap_alloc(sizeof(async_call_item)));
  if (!item) return UV_ENOMEM;
  *item = async_call_item{{nullptr, nullptr}, arg, fn, internal, false};
  int32_t r = enqueue(channel, item);
  if (r != 0) free(item);
  return r;
}

void _async_call_callback(uv_async_t* handle) {
  call_channel* channel = static_cast<call_channel*>(handle->data);
  if (!run_one_call(channel)) return;
  // Several signals sent before the loop ran the callback count as one: re-arm while items remain.
  // The call may have been the stop, which closes the channel.
  int err = 0;
  {
    mutex_guard lock(&channel->mutex);
    if (channel->async) err = uv_async_send(channel->async);
  }
  if (err) http_log_internal(0, "_async_call_callback, err=%d, %s", err, uv_strerror(err));
}
}  // namespace

int32_t call_channel_post_item(call_channel* channel, async_call_item* item, void (*fn)(void*), void* arg) {
  if (!item || !fn) return -1;
  *item = async_call_item{{nullptr, nullptr}, arg, fn, true, true};
  return enqueue(channel, item);
}

int32_t call_channel_post_host(call_channel* channel, void (*fn)(void*), void* arg) {
  return post(channel, fn, arg, false);
}

int32_t call_channel_post(call_channel* channel, void (*fn)(void*), void* arg) {
  return post(channel, fn, arg, true);
}

int32_t call_channel_init(call_channel* channel, uv_loop_t* loop) {
  list_init(&channel->queue);
  // Everything is had before anything is started, so that a failure has little to undo.
  int err = uv_mutex_init(&channel->mutex);
  if (err) return err;
  uv_async_t* async = zalloc<uv_async_t>();
  uv_idle_t* idle = zalloc<uv_idle_t>();
  err = async && idle ? 0 : UV_ENOMEM;
  if (!err) {
    async->data = channel;
    err = uv_async_init(loop, async, _async_call_callback);
  }
  if (err) {
    free(async);
    free(idle);
    uv_mutex_destroy(&channel->mutex);
    return err;
  }
  channel->async = async;
  channel->idle = idle;
  channel->idle->data = channel;
  uv_idle_init(loop, channel->idle);
  return 0;
}

void call_channel_enter_loop(call_channel* channel) {
  channel->loop_thread = uv_thread_self();
  __atomic_store_n(&channel->loop_thread_set, true, __ATOMIC_RELEASE);
}

bool call_channel_on_loop(const call_channel* channel) {
  if (!__atomic_load_n(&channel->loop_thread_set, __ATOMIC_ACQUIRE)) return false;
  uv_thread_t self = uv_thread_self();
  return uv_thread_equal(&channel->loop_thread, &self) != 0;
}

void call_channel_refuse_host(call_channel* channel) {
  mutex_guard lock(&channel->mutex);
  channel->host_refused = true;
}

bool call_channel_refusing_host(call_channel* channel) {
  mutex_guard lock(&channel->mutex);
  return channel->host_refused;
}

void call_channel_close(call_channel* channel) {
  uv_async_t* handle;
  {
    mutex_guard lock(&channel->mutex);
    handle = channel->async;
    channel->async = nullptr;
  }
  if (handle) uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  if (channel->idle) {
    uv_close(reinterpret_cast<uv_handle_t*>(channel->idle), _free_closed_handle);
    channel->idle = nullptr;
  }
}

void call_channel_drop_queued(call_channel* channel) {
  // The host's calls still queued never run; their arguments stay with whoever queued them.  The
  // library's own twins run now, on the loop thread: every request is gone, so each reports its
  // failure to the host's end callback once and frees its record.
  while (async_call_item* item = pop_first(&channel->queue)) finish_item(item, item->internal);
}

void call_channel_destroy(call_channel* channel) { uv_mutex_destroy(&channel->mutex); }
