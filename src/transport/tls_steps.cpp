// The loop's queue of TLS record steps.  A thread-pool request costs a wake-up of a pool thread
// (a futex) and, when it is done, a wake-up of the loop (an eventfd); for a record of a few hundred
// bytes that is many times the cryptography itself.  Record steps queued while the loop works
// through one turn are therefore collected and handed to the pool just before the loop waits
// again (a prepare handle), in groups, one per pool thread without a group of ours, so that they
// still run side by side; while every thread has one, steps gather for the next.  Each step's after_work runs on the loop as before, once, with the
// status of its group's request.
#include <stdlib.h>

#include "core/alloc.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {

struct step_queue;

struct step_group {
  uv_work_t req;
  step_queue* queue;
  ssl_session* first;
};

struct step_queue {
  uv_loop_t* loop;
  uv_prepare_t prepare;
  ssl_session* head;   // steps waiting for the prepare handle, in the order they were queued
  ssl_session* tail;
  uint32_t waiting;
  uint32_t groups;     // groups handed to the pool and not yet completed
  step_queue* next;    // the thread's other queues (one per loop run on this thread)
};

// Loops run on the thread that created them; their queues are found from there.
thread_local step_queue* t_queues;

// The pool's size, as the event library reads it (UV_THREADPOOL_SIZE, default 4, 1..1024).
uint32_t pool_threads() {
  static const uint32_t n = [] {
    const char* v = getenv("UV_THREADPOOL_SIZE");
    long k = v ? strtol(v, nullptr, 10) : 4;
    if (k < 1) k = 1;
    if (k > 1024) k = 1024;
    return static_cast<uint32_t>(k);
  }();
  return n;
}

void _on_queue_closed(uv_handle_t* handle) { free(handle->data); }

// A queue with nothing waiting and nothing in the pool lets its loop end.
void release_if_idle(step_queue* q) {
  if (q->waiting || q->groups) return;
  for (step_queue** p = &t_queues; *p; p = &(*p)->next) {
    if (*p == q) {
      *p = q->next;
      break;
    }
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&q->prepare), _on_queue_closed);
}

void _work_group(uv_work_t* req) {
  for (ssl_session* s = static_cast<step_group*>(req->data)->first; s; s = s->batch_next) s->step_work(&s->work_req);
}

// Runs the completions of a list of steps, in order, with one status.
void complete_steps(ssl_session* s, int status) {
  while (s) {
    // The completion may free the connection and its session: take the link first.
    ssl_session* next = s->batch_next;
    s->batch_next = nullptr;
    s->step_after(&s->work_req, status);
    s = next;
  }
}

void _after_group(uv_work_t* req, int status) {
  step_group* group = static_cast<step_group*>(req->data);
  step_queue* q = group->queue;
  ssl_session* first = group->first;
  free(group);
  // The queue stays open while the completions run (this group still counts): they may queue
  // further steps.
  complete_steps(first, status);
  q->groups--;
  release_if_idle(q);
}

void _on_prepare(uv_prepare_t* handle) {
  step_queue* q = static_cast<step_queue*>(handle->data);
  // While every pool thread has a group, more steps gather for the next one: the completion of a
  // group wakes the loop, whose next turn comes back here.
  uint32_t idle = pool_threads() > q->groups ? pool_threads() - q->groups : 0;
  if (idle == 0) return;
  uv_prepare_stop(handle);
  uint32_t count = q->waiting;
  uint32_t n = count < idle ? count : idle;
  step_group* groups[1024];
  ssl_session* tails[1024];
  uint32_t made = 0;
  for (; made < n; ++made) {
    groups[made] = zalloc<step_group>();
    if (!groups[made]) break;
    groups[made]->queue = q;
    groups[made]->req.data = groups[made];
    tails[made] = nullptr;
  }
  ssl_session* s = q->head;
  q->head = q->tail = nullptr;
  q->waiting = 0;
  q->groups++;  // completions run below must not close the queue under the loop
  if (made == 0) {
    // No memory for even one group: every step completes as failed.
    complete_steps(s, UV_ENOMEM);
  } else {
    for (uint32_t i = 0; s; i = (i + 1) % made) {
      ssl_session* next = s->batch_next;
      s->batch_next = nullptr;
      if (tails[i]) {
        tails[i]->batch_next = s;
      } else {
        groups[i]->first = s;
      }
      tails[i] = s;
      s = next;
    }
    for (uint32_t i = 0; i < made; ++i) {
      int err = uv_queue_work(q->loop, &groups[i]->req, _work_group, _after_group);
      if (err == 0) {
        q->groups++;
      } else {
        // Not handed to the pool: its steps complete as a cancelled step would.
        ssl_session* first = groups[i]->first;
        free(groups[i]);
        complete_steps(first, err);
      }
    }
  }
  q->groups--;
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
  q->loop = loop;
  q->prepare.data = q;
  q->next = t_queues;
  t_queues = q;
  return q;
}

}  // namespace

int32_t tls_queue_record_step(tcp_conn* conn, uv_work_cb work, uv_after_work_cb after_work) {
  step_queue* q = queue_of(conn->stream->loop);
  if (!q) return tls_queue_step(conn, work, after_work);
  if (q->waiting == 0) {
    int err = uv_prepare_start(&q->prepare, _on_prepare);
    if (err) {
      release_if_idle(q);
      return tls_queue_step(conn, work, after_work);
    }
  }
  ssl_session* s = conn->session;
  s->work_req.data = conn;
  s->step_work = work;
  s->step_after = after_work;
  s->batch_next = nullptr;
  if (q->tail) {
    q->tail->batch_next = s;
  } else {
    q->head = s;
  }
  q->tail = s;
  q->waiting++;
  tcp_conn_hold(conn);
  return 0;
}
