// Record steps of the TLS engine (reads and writes of application data) run on the loop thread:
// a record costs a few microseconds to encrypt or decrypt, far less than a round trip through the
// thread pool (a wake-up of a pool thread and one of the loop, each with a context switch).
// Handshakes, about a millisecond of CPU each, keep their place on the pool (tls_queue_step).
//
// A step runs at once, inside the call that asks for it; its completion is deferred to the
// loop's prepare phase, just before the loop next waits, so that callers see the same order as
// with a pool step: the completion never runs inside the call that queued the step.  Wake-ups
// (an operation asking for its turn on a later turn of the loop) go the same way, so that a
// request, its answer and the socket write of the answer take one pass of the loop and no timer.
#include <stdlib.h>

#include "base/alloc.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {

struct step_queue {
  uv_loop_t* loop;
  uv_prepare_t prepare;
  uv_idle_t idle;     // active while entries wait for the next pass: the loop must not wait then
  int open_handles;   // handles of the record not yet closed (it goes with the last)
  ssl_session* head;  // completed steps whose completions have not run, in the order they ran
  ssl_session* tail;
  tls_wake* wake_head;  // wake-ups, in the order they were asked for
  tls_wake* wake_tail;
  bool running;      // completions are being run (the queue must not close under them)
  step_queue* next;  // the thread's other queues (one per loop run on this thread)
};

// Loops run on the thread that created them; their queues are found from there.
thread_local step_queue* t_queues;

void _on_queue_closed(uv_handle_t* handle) {
  step_queue* q = static_cast<step_queue*>(handle->data);
  if (--q->open_handles == 0) free(q);
}

// A queue with nothing waiting lets its loop end.
void release_if_idle(step_queue* q) {
  if (q->head || q->wake_head || q->running) return;
  for (step_queue** p = &t_queues; *p; p = &(*p)->next) {
    if (*p == q) {
      *p = q->next;
      break;
    }
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&q->prepare), _on_queue_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&q->idle), _on_queue_closed);
}

void _on_idle(uv_idle_t* handle) { uv_idle_stop(handle); }

void _on_prepare(uv_prepare_t* handle) {
  step_queue* q = static_cast<step_queue*>(handle->data);
  uv_prepare_stop(handle);
  // One pass runs what was queued before it began.  What its entries queue in turn (the next part
  // of a large send whose socket took the last one at once, say) waits for the next pass, after
  // the loop has looked at its sockets again: one connection cannot keep the loop to itself.
  q->running = true;
  ssl_session* s = q->head;
  q->head = q->tail = nullptr;
  tls_wake* w = q->wake_head;
  q->wake_head = q->wake_tail = nullptr;
  while (s) {
    // The completion may free the connection and its session: take the link first.
    ssl_session* next = s->batch_next;
    s->batch_next = nullptr;
    s->step_after(&s->work_req, 0);
    s = next;
  }
  while (w) {
    // The callback may post this wake-up again, or free the connection it belongs to.
    tls_wake* next = w->next;
    tcp_conn* conn = w->conn;
    void (*cb)(tcp_conn*) = w->cb;
    w->next = nullptr;
    w->queued = false;
    if (tcp_conn_drop(conn)) cb(conn);
    w = next;
  }
  q->running = false;
  if (q->head || q->wake_head) {
    uv_prepare_start(&q->prepare, _on_prepare);
    uv_idle_start(&q->idle, _on_idle);
    return;
  }
  release_if_idle(q);
}

step_queue* queue_of(uv_loop_t* loop) {
  for (step_queue** p = &t_queues; *p; p = &(*p)->next) {
    step_queue* q = *p;
    if (q->loop != loop) continue;
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&q->prepare))) return q;
    // Closed from outside (a loop torn down with everything on it): forget it, start afresh.
    *p = q->next;
    break;
  }
  step_queue* q = zalloc<step_queue>();
  if (!q) return nullptr;
  if (uv_prepare_init(loop, &q->prepare) != 0) {
    free(q);
    return nullptr;
  }
  uv_idle_init(loop, &q->idle);  // cannot fail on an open loop
  q->open_handles = 2;
  q->loop = loop;
  q->prepare.data = q;
  q->idle.data = q;
  q->next = t_queues;
  t_queues = q;
  return q;
}

// Appends an entry to a singly linked list with a tail pointer.
template <class T>
void append(T** head, T** tail, T* entry, T* T::*next) {
  if (*tail) {
    (*tail)->*next = entry;
  } else {
    *head = entry;
  }
  *tail = entry;
}

// The loop's queue, its prepare handle started when this is the first entry.  Null on failure.
step_queue* queue_for(uv_loop_t* loop, int* err) {
  step_queue* q = queue_of(loop);
  *err = UV_ENOMEM;
  if (!q) return nullptr;
  *err = 0;
  if (!q->head && !q->wake_head && !q->running) {
    *err = uv_prepare_start(&q->prepare, _on_prepare);
    if (*err) {
      release_if_idle(q);
      return nullptr;
    }
  }
  return q;
}
}  // namespace

int32_t tls_post_wakeup(tcp_conn* conn, tls_wake* w, void (*cb)(tcp_conn*)) {
  if (w->queued) return UV_EBUSY;
  int err;
  step_queue* q = queue_for(conn->stream->loop, &err);
  if (!q) return err;
  *w = tls_wake{nullptr, conn, cb, true};
  append(&q->wake_head, &q->wake_tail, w, &tls_wake::next);
  tcp_conn_hold(conn);
  return 0;
}

int32_t tls_queue_done(tcp_conn* conn, uv_after_work_cb after) {
  int err;
  step_queue* q = queue_for(conn->stream->loop, &err);
  if (!q) return err;
  ssl_session* s = conn->session;
  s->work_req.data = conn;
  s->step_after = after;
  s->batch_next = nullptr;
  append(&q->head, &q->tail, s, &ssl_session::batch_next);
  tcp_conn_hold(conn);
  return 0;
}

int32_t tls_queue_record_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work) {
  conn->session->work_req.data = conn;
  work(&conn->session->work_req);
  return tls_queue_done(conn, after_work);
}
