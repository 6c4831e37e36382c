// The connection record every transport works on: its one lifetime count, its release, and the
// completion notifiers the transports share.  What a transport keeps of its own it makes, ends
// and frees through its table (setup, release, destroy).
#include "transport/tcp_conn.h"

#include <assert.h>
#include <stdlib.h>

#include "base/alloc.h"

namespace {
// The stream's close has completed: the close's hold goes.  A stream made elsewhere goes with it.
void _tcp_conn_on_close(uv_handle_t* handle) {
  tcp_conn* conn = static_cast<tcp_conn*>(handle->data);
  if (handle != reinterpret_cast<uv_handle_t*>(&conn->own_stream)) free(handle);
  tcp_conn_drop(conn);
}
}  // namespace

tcp_conn* tcp_conn_new(const transport_ops* ops) {
  tcp_conn* conn = zalloc<tcp_conn>();
  if (!conn) return nullptr;
  conn->ops = ops;
  conn->holds = 1;  // the owner's
  if (ops && ops->setup) ops->setup(conn);
  return conn;
}

void tcp_conn_hold(tcp_conn* conn) {
  // A record nobody holds is gone already; one held by nobody but the work that stays would be a
  // leak the release never finds.
  assert(conn->holds > 0 && conn->holds < UINT32_MAX);
  ++conn->holds;
}

bool tcp_conn_drop(tcp_conn* conn) {
  assert(conn->holds > 0);  // a drop without its hold
  if (--conn->holds != 0) return !conn->released;
  // The owner's hold is one of them: the last drop comes after the release.
  assert(conn->released);
  if (conn->ops && conn->ops->destroy) conn->ops->destroy(conn);
  free(conn);
  return false;
}

void _tcp_send_notify_result(tcp_conn* conn, int32_t result) {
  transport_send_cb cb = conn->send_cb;
  void* ctx = conn->send_ctx;
  conn->send_cb = nullptr;
  conn->send_ctx = nullptr;
  ++conn->sends_done;
  if (cb) cb(conn, result, conn->send_buf.base, static_cast<uint32_t>(conn->send_buf.len), ctx);
}

void _tcp_recv_notify_result(tcp_conn* conn, int32_t result) {
  conn->recv_lent = false;  // a buffer taken from the pool is the receiver's from here
  transport_recv_cb cb = conn->recv_cb;
  void* ctx = conn->recv_ctx;
  conn->recv_cb = nullptr;
  conn->recv_ctx = nullptr;
  if (cb) cb(conn, result, conn->recv_buf.base, conn->nread, ctx);
}

void tcp_accept_notify_result(tcp_conn* conn, int32_t result) {
  transport_accept_cb cb = conn->accept_cb;
  void* ctx = conn->accept_ctx;
  conn->accept_cb = nullptr;
  conn->accept_ctx = nullptr;
  if (cb) cb(conn, result, ctx);
}

bool tcp_conn_lend_recv_buf(tcp_conn* conn) {
  conn->recv_buf.base = buf_pool_get(conn->recv_pool, conn->recv_buf.len);
  conn->recv_lent = conn->recv_buf.base != nullptr;
  return conn->recv_lent;
}

void tcp_conn_return_recv_buf(tcp_conn* conn) {
  if (!conn->recv_lent) return;
  conn->recv_lent = false;
  buf_pool_put(conn->recv_pool, conn->recv_buf.base);
  conn->recv_buf.base = nullptr;
}

void tcp_flush(tcp_conn* conn) {
  if (conn && conn->ops && conn->ops->flush) conn->ops->flush(conn);
}

void transport_shared_free(transport_ops* ops) {
  if (ops->shared && ops->shared_free) ops->shared_free(ops->shared);
  ops->shared = nullptr;
}

void tcp_conn_free(tcp_conn* conn) {
  if (!conn) return;
  assert(!conn->released);  // the owner lets go once
  conn->released = true;
  conn->send_cb = nullptr;
  conn->recv_cb = nullptr;
  conn->accept_cb = nullptr;
  conn->on_write_blocked = nullptr;
  conn->accept_ctx = nullptr;
  conn->send_ctx = nullptr;
  conn->recv_ctx = nullptr;
  // A buffer lent to a receive whose result will not be delivered goes back now: no engine step
  // or read writes into it once the owner has let go.
  tcp_conn_return_recv_buf(conn);
  if (conn->ops && conn->ops->release) conn->ops->release(conn);
  if (conn->stream) {
    uv_tcp_t* stream = conn->stream;
    conn->stream = nullptr;
    stream->data = conn;
    tcp_conn_hold(conn);  // the close's, dropped by its callback
    uv_close(reinterpret_cast<uv_handle_t*>(stream), _tcp_conn_on_close);
  }
  tcp_conn_drop(conn);  // the owner's
}
