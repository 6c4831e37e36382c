// The loop-thread call channel: any thread queues fn(arg); the loop runs the calls one per wake-up,
// first in, first out.
#include "base/call_channel.h"

#include <stdlib.h>

#include "base/alloc.h"
#include "http/server.h"

namespace {
struct mutex_guard {
  explicit mutex_guard(uv_mutex_t* m) : m_(m) { uv_mutex_lock(m_); }
  ~mutex_guard() { uv_mutex_unlock(m_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;
  uv_mutex_t* m_;
};

}  // namespace

namespace {
// Runs the first queued call; true when further calls remain and the channel is still open.
bool run_one_call(http_server* server) {
  async_call_item* item = nullptr;
  bool more = false;
  {
    mutex_guard lock(&server->call_mutex);
    if (!list_empty(&server->call_queue)) {
      list_node* first = server->call_queue.next;
      list_remove(first);
      item = list_entry(first, async_call_item, node);
      more = !list_empty(&server->call_queue);
    }
  }
  if (!item) return false;
  // An embedded item goes with its record, which the call may release.
  bool embedded = item->embedded;
  item->fn(item->arg);
  if (!embedded) free(item);
  return more && server->call_async;
}

void _call_idle_callback(uv_idle_t* handle) {
  http_server* server = static_cast<http_server*>(handle->data);
  uv_idle_stop(handle);
  if (run_one_call(server) && server->call_idle) uv_idle_start(server->call_idle, _call_idle_callback);
}
}  // namespace

void _async_call_callback(uv_async_t* handle) {
  http_server* server = static_cast<http_server*>(handle->data);
  if (!run_one_call(server)) return;
  // Several signals sent before the loop ran the callback count as one: re-arm while items remain.
  // The call may have been the stop, which closes the channel.
  int err = 0;
  {
    mutex_guard lock(&server->call_mutex);
    if (server->call_async) err = uv_async_send(server->call_async);
  }
  if (err) http_log_internal(0, "_async_call_callback, err=%d, %s", err, uv_strerror(err));
}

namespace {
// Queues an item whose fields are set; a refused item stays the caller's.
int32_t enqueue(http_server* server, async_call_item* item) {
  int err = 0;
  // On the loop thread the call runs from the idle phase of the next turn: no wake-up needed.
  bool on_loop = is_loop_thread(server);
  {
    // The closed test, the append and the signal happen under the lock that the stop takes to
    // clear call_async, so a signal never reaches a handle that is closing.
    mutex_guard lock(&server->call_mutex);
    if (!server->call_async) return -1;
    list_insert_tail(&server->call_queue, &item->node);
    if (!on_loop) {
      err = uv_async_send(server->call_async);
      if (err) list_remove(&item->node);
    }
  }
  if (on_loop) {
    uv_idle_start(server->call_idle, _call_idle_callback);
    return 0;
  }
  if (err) {
    http_log_internal(0, "http_async_call, uv_async_send fail, err=%d, %s", err, uv_strerror(err));
    return err;
  }
  return 0;
}

int32_t post(http_server* server, http_async_fn fn, void* arg, bool internal) {
  if (!server || !fn) return -1;
  // Every field is set below: no zero-fill needed (and malloc takes the small-block fast path).
  async_call_item* item = static_cast<async_call_item*>(heap_alloc(sizeof(async_call_item)));
  if (!item) return UV_ENOMEM;
  *item = async_call_item{{nullptr, nullptr}, arg, fn, internal, false};
  int32_t r = enqueue(server, item);
  if (r != 0) free(item);
  return r;
}
}  // namespace

int32_t call_channel_post_item(http_server* server, async_call_item* item, void (*fn)(void*), void* arg) {
  if (!server || !item || !fn) return -1;
  *item = async_call_item{{nullptr, nullptr}, arg, fn, true, true};
  return enqueue(server, item);
}

extern "C" PORTICO_API int32_t http_async_call(http_server* server, http_async_fn fn, void* arg) {
  return post(server, fn, arg, false);
}

int32_t call_channel_post(http_server* server, http_async_fn fn, void* arg) { return post(server, fn, arg, true); }

int32_t call_channel_init(http_server* server) {
  list_init(&server->call_queue);
  // Both handles are had before either is started, so that a failure has nothing to close.
  uv_async_t* async = zalloc<uv_async_t>();
  uv_idle_t* idle = zalloc<uv_idle_t>();
  int err = async && idle ? 0 : UV_ENOMEM;
  if (!err) {
    async->data = server;
    err = uv_async_init(server_loop(server), async, _async_call_callback);
  }
  if (err) {
    free(async);
    free(idle);
    return err;
  }
  server->call_async = async;
  server->call_idle = idle;
  server->call_idle->data = server;
  uv_idle_init(server_loop(server), server->call_idle);
  return 0;
}

void call_channel_close(http_server* server) {
  uv_async_t* handle;
  {
    mutex_guard lock(&server->call_mutex);
    handle = server->call_async;
    server->call_async = nullptr;
  }
  if (handle) uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  if (server->call_idle) {
    uv_close(reinterpret_cast<uv_handle_t*>(server->call_idle), _free_closed_handle);
    server->call_idle = nullptr;
  }
}

void call_channel_drop_queued(http_server* server) {
  // The host's calls still queued never run; their arguments stay with whoever queued them.  The
  // library's own twins run now, on the loop thread: every request is gone, so each reports its
  // failure to the host's end callback once and frees its record.
  while (!list_empty(&server->call_queue)) {
    list_node* first = server->call_queue.next;
    list_remove(first);
    async_call_item* item = list_entry(first, async_call_item, node);
    bool embedded = item->embedded;
    if (item->internal) item->fn(item->arg);
    if (!embedded) free(item);
  }
}
