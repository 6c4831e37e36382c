// Time-outs for slow and idle peers: the TLS handshake, the request head, the gaps of a request
// body (or of a tunnel, either way), a write that makes no progress, and the end of the lingering
// close after the answer to a refused head.  One timer per connection serves them all; it is due
// at the earliest running deadline.  A deadline that moves later or stops is only written down:
// the timer finds out when it fires and re-arms for what is left, so the per-request and
// per-block paths never touch the timer heap.
#include <assert.h>
#include <stdlib.h>

#include <initializer_list>

#include "base/alloc.h"
#include "http/body.h"
#include "http/client.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/request.h"
#include "transport/transport.h"

namespace {

uint64_t loop_now(http_client* client) { return uv_now(server_loop(client->server)); }

void _on_limit_timer(uv_timer_t* timer);

// Makes the timer due at `deadline` unless it is due earlier already.
void arm(http_client* client, uint64_t deadline) {
  if (client->limit_due != 0 && client->limit_due <= deadline) return;
  // Made at accept whenever a limit is on (or for a lingering close), and no deadline runs without one.
  uv_timer_t* timer = client->limit_handle;
  assert(timer && "a deadline without the limit timer");
  uint64_t now = loop_now(client);
  client->limit_due = deadline;
  uv_timer_start(timer, _on_limit_timer, deadline > now ? deadline - now : 0, 0);
}

// A write of the connection is with the transport and has not completed.
bool send_pending(http_client* client) {
  return send_busy(client) && client->conn && client->conn->stream && client->conn->send_cb;
}

// Changes whenever a write completes or the event library's queue shrinks (a partial write), or
// a send from a file goes on.
uint64_t send_marker(http_client* client) {
  tcp_conn* conn = client->conn;
  size_t queued = uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(conn->stream)) +
                  conn->send_file_left;
  return (static_cast<uint64_t>(conn->sends_done) << 40) ^ static_cast<uint64_t>(queued);
}

// A body receive waits for the peer while the host receives that body.
bool body_waiting(http_client* client) {
  http_request* request = client->request;
  return recv_body_mode(client) && client->recv_pending && request && request->on_recv_end &&
         !client->body_end_reported && !client->body_complete;
}

// A tunnel is open from its switch (or from the start of its reception) until its connection
// goes; the body time-out bounds how long it may carry nothing either way.
bool tunnel_open(http_client* client) {
  http_request* request = client->request;
  uint16_t flags = request ? request_flags(request) : 0;
  return (flags & REQUEST_UPGRADE) && (flags & (REQUEST_TUNNEL | REQUEST_RECV_STARTED));
}

// The write in progress is looked at four times per time-out, so that a stall is noticed at most
// a quarter of the time-out late.
uint64_t send_check_period(http_client* client) {
  uint64_t period = client->send_timeout_ms / 4;
  return period > 0 ? period : 1;
}

// True when the connection was closed.
bool check_send(http_client* client, uint64_t now) {
  if (!send_pending(client)) {
    client->send_check = 0;
    return false;
  }
  uint64_t mark = send_marker(client);
  if (mark != client->send_mark) {
    client->send_mark = mark;
    client->send_progress_ms = now;
  } else if (now - client->send_progress_ms >= client->send_timeout_ms) {
    http_log_internal(1, "send time-out, no progress for %u ms, close client",
                      static_cast<unsigned>(client->send_timeout_ms));
    close_client(client);
    return true;
  }
  client->send_check = now + send_check_period(client);
  return false;
}

void _on_limit_timer(uv_timer_t* timer) {
  http_client* client = static_cast<http_client*>(timer->data);
  client->limit_due = 0;
  if (client_gone(client)) return;
  uint64_t now = loop_now(client);
  if (client->handshake_deadline != 0 && now >= client->handshake_deadline) {
    http_log_internal(1, "handshake time-out, close client");
    discard_accepting(client);
    return;
  }
  if (client->head_deadline != 0 && now >= client->head_deadline) {
    http_log_internal(1, "request head time-out, close client");
    close_client(client);
    return;
  }
  if (client->body_deadline != 0 && now >= client->body_deadline) {
    client->body_deadline = 0;
    if (tunnel_open(client)) {
      if (send_pending(client)) {
        // A write still under way carries the tunnel; the send time-out judges its progress.
        client->body_deadline = now + client->body_timeout_ms;
      } else {
        http_log_internal(1, "tunnel time-out, nothing carried for %u ms, close client",
                          static_cast<unsigned>(client->body_timeout_ms));
        // Its reader hears the end with the close (status 0), as for a peer that went.
        close_client(client);
        return;
      }
    } else if (body_waiting(client)) {
      http_log_internal(1, "request body time-out, close client");
      // The host hears what it hears of a peer that vanished mid-body; nothing more is read.
      client_hold(client);
      recv_leave_body(client);
      report_body_end(client, client->request, 0, 500, "Server Internal error");
      close_client(client);
      client_release(client);
      return;
    }
  }
  if (client->send_check != 0 && now >= client->send_check && check_send(client, now)) return;
  if (client->linger_deadline != 0 && now >= client->linger_deadline) {
    http_log_internal(3, "lingering close over, close client");
    close_client(client);
    return;
  }

  uint64_t next = 0;
  for (uint64_t deadline : {client->handshake_deadline, client->head_deadline, client->body_deadline,
                            client->send_check, client->linger_deadline}) {
    if (deadline != 0 && (next == 0 || deadline < next)) next = deadline;
  }
  if (next != 0) arm(client, next);
}

// The one timer, made when the first deadline needs it.  False when no memory was left.
bool make_limit_timer(http_client* client) {
  if (client->limit_handle) return true;
  uv_timer_t* timer = zalloc<uv_timer_t>();
  if (!timer) return false;
  uv_timer_init(server_loop(client->server), timer);
  timer->data = client;
  client->limit_handle = timer;
  return true;
}

// The longest target of answered refusals, below the parser's own head cap.
constexpr uint32_t kTargetCap = 8192;

}  // namespace

bool limits_accept(http_client* client, const server_limits* limits, bool handshake) {
  client->head_timeout_ms = limits->head_timeout_ms;
  client->body_timeout_ms = limits->body_timeout_ms;
  client->send_timeout_ms = limits->send_timeout_ms;
  client->max_head_bytes = limits->max_head_bytes;
  bool shake = handshake && limits->handshake_timeout_ms != 0;
  // The one timer is made here, so that no later deadline needs memory (or can go unguarded).
  if (shake || client->head_timeout_ms != 0 || client->body_timeout_ms != 0 || client->send_timeout_ms != 0) {
    if (!make_limit_timer(client)) return false;
  }
  if (shake) {
    client->handshake_deadline = loop_now(client) + limits->handshake_timeout_ms;
    arm(client, client->handshake_deadline);
  }
  return true;
}

void limits_head_start(http_client* client) {
  if (client->head_timeout_ms == 0) return;
  client->head_deadline = loop_now(client) + client->head_timeout_ms;
  arm(client, client->head_deadline);
}

void limits_body_wait(http_client* client) {
  if (client->body_timeout_ms == 0) return;
  client->body_deadline = loop_now(client) + client->body_timeout_ms;
  arm(client, client->body_deadline);
}

void limits_send_started(http_client* client) {
  // Bytes written keep a tunnel alive as much as bytes read.
  if (tunnel_open(client)) limits_body_wait(client);
  if (client->send_timeout_ms == 0 || client->send_check != 0 || !send_pending(client)) return;
  uint64_t now = loop_now(client);
  client->send_mark = send_marker(client);
  client->send_progress_ms = now;
  client->send_check = now + send_check_period(client);
  arm(client, client->send_check);
}

bool limits_linger_start(http_client* client, uint32_t ms) {
  // Nothing is read for a request any more: only the lingering close and a send still watched
  // may end the connection.
  client->head_deadline = 0;
  client->body_deadline = 0;
  if (!make_limit_timer(client)) return false;
  client->linger_deadline = loop_now(client) + ms;
  arm(client, client->linger_deadline);
  return true;
}

uint32_t limits_target_cap(const http_client* client) {
  uint32_t head_cap = client->max_head_bytes;
  return head_cap != 0 && head_cap < kTargetCap ? head_cap : kTargetCap;
}
