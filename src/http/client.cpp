// The client record: its lifetime holds, the close, and the handles and buffers it owns.
#include <assert.h>
#include <stddef.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/request.h"
#include "transport/tcp_conn.h"

namespace {
// A closing timer never fires, so the client may go before the handle's close completes.
void close_timer(uv_timer_t* timer) {
  if (timer) uv_close(reinterpret_cast<uv_handle_t*>(timer), _free_closed_handle);
}

void release_idle_timer(http_client* client) {
  close_timer(client->idle_handle);
  client->idle_handle = nullptr;
}

void release_limit_timer(http_client* client) {
  close_timer(client->limit_handle);
  client->limit_handle = nullptr;
  client->limit_due = 0;
}

// A body the host is still receiving ends with its connection (a stop, a response that closes
// before the body is in, the server's teardown): its end is told once, as for a peer that went
// (status 0; body_received says how far it came).  An end deferred to a later turn is told by that
// turn instead, through a placeholder.  The connection is going: a non-zero return gets no answer.
void tell_body_cut(http_client* client) {
  http_request* request = client->request;
  if (!request || !request->on_recv_end || client->body_end_reported) return;
  if (request_flags(request) & REQUEST_END_DEFERRED) return;
  client->body_end_reported = true;
  request->on_recv_end(request, 0);
}

// The close itself; the caller has checked that no callback of the client is on the stack.
int32_t do_close(http_client* client) {
  recv_to(client, RECV_CLOSING);
  release_idle_timer(client);
  release_limit_timer(client);
  if (client->waiting_start) {
    void* waiting = client->waiting_start;
    client->waiting_start = nullptr;
    client->drop_waiting(waiting);
  }
  if (client->kept_starts) client->run_kept(client, true);
  tell_body_cut(client);
  // The streams of an HTTP/2 connection close with it, before its transport goes.
  if (client->h2_close) client->h2_close(client);
  http_server* server = client->server;
  client_busy(client);
  if (client->link.next) list_remove(&client->link);
  if (!client->h2_stream && server->client_count > 0) count_listed(server, server->client_count - 1);
  // Releasing a request tells its response's end callback; the client stays intact meanwhile.
  if (client->request) free_request(client->request);
  if (client->detached) free_request(client->detached);
  // Every response of the client went with its request above; nothing writes from the head
  // buffer once the stream's close has begun.  A receive still outstanding has no buffer of the
  // client's: the transport takes one from the pool only when bytes arrive, and its release gives
  // it back.
  tcp_conn_free(client->conn);
  buf_pool_put(&server->head_pool, client->head_inline);
  free(client->early_body);
  free(client->pipelined);
  free(client->next_file_type);  // next-file options never used
  free(client->next_file_headers);
  free(client);
  http_log_internal(3, "close client");
  return 0;
}

}  // namespace

void discard_accepting(http_client* client) {
  client_busy(client);
  if (client->link.next) {
    list_remove(&client->link);
    --client->server->accepting_count;
  }
  release_limit_timer(client);
  tcp_conn_free(client->conn);
  client->conn = nullptr;
  free(client);
}

char* client_head_buf(http_client* client) {
  if (!client->head_inline) client->head_inline = buf_pool_get(&client->server->head_pool, HTTP_HEAD_INLINE_SIZE);
  return client->head_inline;
}

void client_hold(http_client* client) {
  assert(client->hold >= 0 && client->server->busy >= 0);
  ++client->hold;
  ++client->server->busy;
}

void client_release(http_client* client) {
  assert(client->hold > 0 && client->server->busy > 0);
  --client->server->busy;
  if (--client->hold > 0) return;
  if (client->kept_starts && !client_gone(client)) {
    // No callback of the client is on the stack any more: the responses started meanwhile go out
    // in this turn.  Held while they start, so that a close they cause waits for the last one.
    ++client->hold;
    ++client->server->busy;
    client->run_kept(client, false);
    --client->server->busy;
    --client->hold;
  }
  if (client->recv != RECV_CLOSE_SCHEDULED) return;
  do_close(client);
}

int32_t close_client(http_client* client) {
  if (!client || client->recv == RECV_CLOSING) return 0;
  if (client->hold > 0) {
    // One of its callbacks is on the stack: the outermost client_release closes it.
    recv_to(client, RECV_CLOSE_SCHEDULED);
    stop_idle_timer(client);
    return 0;
  }
  return do_close(client);
}

namespace {
constexpr uint32_t bit(recv_state s) { return 1u << s; }
constexpr uint32_t kHeadSide = bit(RECV_HEAD) | bit(RECV_AWAITING);
constexpr uint32_t kClose = bit(RECV_CLOSE_SCHEDULED) | bit(RECV_CLOSING);
constexpr uint32_t kAnswer = bit(RECV_ANSWERING);

// The states each state may move to.  Head mode goes to body mode when the host asks for a body
// (even one whose head is still being read: the host may name a request early); body mode ends
// only when a receive fails or cannot be started.  A refused head that is answered ends reading
// in any state but the close; the answer's lingering close only ends.  Any state but the last
// two may be closed.
[[maybe_unused]] constexpr uint32_t recv_next(recv_state from) {
  switch (from) {
    case RECV_HEAD: return bit(RECV_AWAITING) | bit(RECV_BODY) | bit(RECV_PAUSED_HEAD) | kClose | kAnswer;
    case RECV_AWAITING: return bit(RECV_HEAD) | bit(RECV_BODY) | bit(RECV_PAUSED_HEAD) | kClose | kAnswer;
    case RECV_BODY: return bit(RECV_BODY_STOPPED) | bit(RECV_PAUSED_BODY) | kHeadSide | kClose | kAnswer;
    case RECV_BODY_STOPPED: return bit(RECV_BODY) | bit(RECV_PAUSED_BODY) | kHeadSide | kClose | kAnswer;
    case RECV_PAUSED_HEAD: return bit(RECV_HEAD) | bit(RECV_PAUSED_BODY) | kClose | kAnswer;
    case RECV_PAUSED_BODY: return bit(RECV_BODY) | bit(RECV_PAUSED_HEAD) | kClose | kAnswer;
    case RECV_ANSWERING: return bit(RECV_LINGERING) | kClose;
    case RECV_LINGERING: return kClose;
    case RECV_CLOSE_SCHEDULED: return bit(RECV_CLOSING);
    case RECV_CLOSING: return 0;
  }
  return 0;
}
}  // namespace

void recv_to(http_client* client, recv_state next) {
  if (client->recv == next) return;
  assert((recv_next(client->recv) & bit(next)) != 0 && "illegal reception step");
  // Stopped means body mode's next receive was not started: none is outstanding.
  assert((next != RECV_BODY_STOPPED || !client->recv_pending) && "body stopped with a receive outstanding");
  client->recv = next;
}

void recv_leave_body(http_client* client) {
  switch (client->recv) {
    case RECV_BODY:
    case RECV_BODY_STOPPED: {
      http_request* request = client->request;
      recv_to(client, !request || request->state == REQ_HEAD ? RECV_HEAD : RECV_AWAITING);
      break;
    }
    case RECV_PAUSED_BODY: recv_to(client, RECV_PAUSED_HEAD); break;
    default: break;
  }
}

void send_to(http_client* client, send_state next) {
  // One write at a time: every write starts from idle and its completion (or refusal) ends there.
  assert((client->send == SEND_IDLE) != (next == SEND_IDLE) && "illegal write-channel step");
  client->send = next;
}

bool stream_closing(http_client* client) {
  if (client_gone(client)) return true;
  tcp_conn* conn = client->conn;
  return !conn || !conn->stream || uv_is_closing(reinterpret_cast<uv_handle_t*>(conn->stream));
}

bool stream_writable(http_client* client) {
  return !stream_closing(client) && uv_is_writable(reinterpret_cast<uv_stream_t*>(client->conn->stream));
}

namespace {
list_node* idle_list(http_server* server) {
  if (!server->idle_clients.next) list_init(&server->idle_clients);
  return &server->idle_clients;
}
}  // namespace

void client_idle(http_client* client, bool first) {
  list_node* head = idle_list(client->server);
  // Idle already: it keeps the place it has waited for.
  if (!first && client->idle_link.next) return;
  client_busy(client);
  if (first) {
    // Behind the list's head: the next one the cap closes.
    list_node* node = &client->idle_link;
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
  } else {
    list_insert_tail(head, &client->idle_link);
  }
}

void client_busy(http_client* client) {
  if (!client->idle_link.next) return;
  list_remove(&client->idle_link);
  client->idle_link.next = nullptr;
  client->idle_link.prev = nullptr;
}

http_client* client_longest_idle(http_server* server) {
  list_node* head = idle_list(server);
  return list_empty(head) ? nullptr : list_entry(head->next, http_client, idle_link);
}

void stop_idle_timer(http_client* client) { client->idle_deadline = 0; }
