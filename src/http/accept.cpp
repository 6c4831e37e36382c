// Accepting a connection: the connection cap (which closes the longest idle connection to make
// room), the client and connection records, the transport's accept, and the first receive once
// it is done.
#include <stddef.h>
#include <stdlib.h>

#include "base/alloc.h"
#include "http/accept.h"
#include "http/client.h"
#include "http/file_send.h"
#include "http/h2.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/receive.h"
#include "http/twin.h"
#include "platform/platform.h"
#include "platform/platform_net.h"
#include "transport/tcp_conn.h"

namespace {

http_server* server_of_listener(uv_stream_t* listener) {
  return reinterpret_cast<http_server*>(reinterpret_cast<char*>(listener) - offsetof(http_server, listener));
}

// The server's list of clients whose accept is under way (zero-filled until first used).
list_node* accepting_list(http_server* server) {
  if (!server->accepting.next) list_init(&server->accepting);
  return &server->accepting;
}

void _on_accept_result(tcp_conn* conn, int32_t result, void* ctx) {
  http_client* client = static_cast<http_client*>(ctx);
  http_server* server = client->server;
  list_remove(&client->link);  // off the accepting list
  client->link.next = nullptr;
  client->accepting = false;
  --server->accepting_count;
  client->handshake_deadline = 0;
  if (result != 0) {
    http_log_internal(1, "_on_accept_result, fail, result=%d", result);
  } else if (!server->stopping) {  // after the stop, a late accept must not keep the loop alive
    http_parser_init(&client->parser, HTTP_REQUEST);
    // HTTP/2 over TLS was agreed in the handshake; a plain connection may open with its preface.
    bool h2 = conn->ops->agreed_h2 && conn->ops->agreed_h2(conn);
    client->h2_prior_knowledge = !server->ops.handshakes && (server->limits.http2 & HTTP2_PRIOR_KNOWLEDGE) != 0;
    if (h2) {
      // Listed first: the session may end the connection as soon as it begins.
      if (!server->accepted_configured) platform_conn_tcp_options(conn->stream);
      list_insert_tail(&server->clients, &client->link);
      count_listed(server, server->client_count + 1);
      if (!h2_begin(client, nullptr, 0)) close_client(client);
      return;
    }
    // The transport never calls back from inside the call, so the first block arrives on a later
    // turn, after the client has been listed.
    if (start_receive(client, _on_recv_result_header) == 0) {
      if (!server->accepted_configured) {  // else inherited from the listening socket
        // The head and every body piece are separate writes; Nagle's algorithm would hold a
        // small piece back behind the peer's delayed acknowledgement.
        platform_conn_tcp_options(conn->stream);
      }
      list_insert_tail(&server->clients, &client->link);
      count_listed(server, server->client_count + 1);
      limits_head_start(client);
      http_log_internal(2, "client count %d", static_cast<int>(server->client_count));
      return;
    }
  }
  http_log_internal(1, "_on_accept_result, on_err");
  discard_accepting(client);
}

// How often at most the cap's refusals and evictions are logged.
constexpr uint64_t kCapReportMs = 1000;

void report_cap(http_server* server) {
  http_log_internal(1, "client cap %u: %u refused, %u evicted in the last second",
                    static_cast<unsigned>(server->limits.max_clients), static_cast<unsigned>(server->cap_refused),
                    static_cast<unsigned>(server->cap_evicted));
  server->cap_refused = 0;
  server->cap_evicted = 0;
}

// A second has passed since the last report: what came meanwhile is reported; with nothing to
// report the timer rests until the next refusal or eviction.
void _on_cap_report(uv_timer_t* timer) {
  http_server* server = static_cast<http_server*>(timer->data);
  if (server->cap_refused == 0 && server->cap_evicted == 0) return;
  report_cap(server);
  uv_timer_start(timer, _on_cap_report, kCapReportMs, 0);
}

// Counts a refusal or an eviction of the cap.  The first after a quiet second is reported at once,
// later ones together when the second is over: a flood costs one line per second.
void count_cap(http_server* server, bool evicted) {
  ++(evicted ? server->cap_evicted : server->cap_refused);
  uv_timer_t* timer = server->cap_report;
  if (!timer && !server->stopping) {
    timer = zalloc<uv_timer_t>();
    if (timer) {
      uv_timer_init(server_loop(server), timer);
      timer->data = server;
      server->cap_report = timer;
    }
  }
  // Without a timer (no memory) each one is reported: never silent.
  if (!timer) {
    report_cap(server);
    return;
  }
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(timer))) return;
  report_cap(server);
  uv_timer_start(timer, _on_cap_report, kCapReportMs, 0);
}

// The connection cap of one shard: with several loops each admits its share of max_clients,
// rounded up, so that the loops never wait for one another's counts.
bool at_cap(const http_server* server) {
  uint32_t cap = server->limits.max_clients;
  const uint32_t loops = server->shard_stride;
  if (cap == 0) return false;
  if (loops > 1) cap = cap / loops + (cap % loops != 0);
  return server->client_count + server->accepting_count >= cap;
}

// The connection cap is reached.  The connection that has waited longest without a request in
// progress (idle between requests, not done with its first head, or in its TLS handshake) makes
// room.  True when room was made.
bool evict_idle(http_server* server) {
  http_client* idle = client_longest_idle(server);
  // No callback of a client runs now: the close is done before the newcomer is counted.
  if (!idle || idle->hold != 0) return false;
  count_cap(server, true);
  if (idle->accepting)
    discard_accepting(idle);
  else
    close_client(idle);
  return true;
}

// When every place holds a request in progress, the newcomer is taken off the backlog and
// closed at once, so that the backlog never fills with connects that wait for a place and every
// connection that comes after a place frees up gets it.  True when room was made.
bool make_room(uv_stream_t* listener, http_server* server) {
  if (evict_idle(server)) return true;
  uv_tcp_t* handle = zalloc<uv_tcp_t>();
  if (!handle || uv_tcp_init(listener->loop, handle) != 0) {
    // The connection stays in the backlog until a place or the memory for its refusal frees up.
    http_log_internal(0, "connect error fd");
    free(handle);
    return false;
  }
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(handle)) == 0) count_cap(server, false);
  uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  return false;
}

// The client and connection records of a newcomer, its stream handle made on the server's loop
// but not yet given a socket.  False (logged, nothing left) without memory.
bool new_connection(http_server* server, http_client** client_out, tcp_conn** conn_out) {
  http_client* client = zalloc<http_client>();
  tcp_conn* conn = tcp_conn_new(&server->ops);
  // The connection record holds its stream handle once it is made; tcp_conn_free releases both.
  uv_tcp_t* handle = conn ? &conn->own_stream : nullptr;
  bool made = client && conn && uv_tcp_init(server_loop(server), handle) == 0;
  if (!made) {
    http_log_internal(0, "connect error fd");
    tcp_conn_free(conn);
    free(client);
    return false;
  }
  conn->stream = handle;
  *client_out = client;
  *conn_out = conn;
  return true;
}

void refuse_connection(tcp_conn* conn, http_client* client) {
  http_log_internal(0, "connect error fd");
  tcp_conn_free(conn);
  free(client);
}

// A newcomer whose stream holds its socket: listed as accepting, then the transport's accept.
void begin_accept(http_server* server, http_client* client, tcp_conn* conn) {
  client->server = server;
  conn->recv_pool = &server->recv_pool;
  client->conn = conn;
  conn->on_write_blocked = file_send_write_blocked;
  conn->blocked_ctx = client;
  list_insert_tail(accepting_list(server), &client->link);
  ++server->accepting_count;
  client->accepting = true;
  // Idle from its accept on: a connection in its handshake or before its first head holds no
  // request the cap would cut.
  client_idle(client, false);
  if (!limits_accept(client, &server->limits, server->ops.handshakes) ||
      server->ops.accept(conn, client, _on_accept_result) != 0) {
    http_log_internal(0, "connect error fd");
    discard_accepting(client);
  }
}

// A connection accepted by shard 0 for another shard travels as a duplicate of its socket (a
// stream handle belongs to the loop it was made on); the record is the twin's.
struct adopt_record {
  async_call_item call;
  http_server* server;
  int sock;
};

// On the target shard's loop: the socket becomes a connection of this loop, through the same cap
// and set-up as one accepted here.  A shard that is stopping (or whose loop has ended: the twin
// then runs at teardown) closes the socket.
void _async_adopt_connection(void* arg) {
  adopt_record* record = static_cast<adopt_record*>(arg);
  http_server* server = record->server;
  int sock = record->sock;
  free(record);
  if (server->stopping) {
    platform_close_dup(sock);
    return;
  }
  if (at_cap(server) && !evict_idle(server)) {
    count_cap(server, false);
    platform_close_dup(sock);
    return;
  }
  http_client* client;
  tcp_conn* conn;
  if (!new_connection(server, &client, &conn)) {
    platform_close_dup(sock);
    return;
  }
  if (uv_tcp_open(conn->stream, static_cast<uv_os_sock_t>(sock)) != 0) {
    platform_close_dup(sock);  // the handle never took it
    refuse_connection(conn, client);
    return;
  }
  begin_accept(server, client, conn);
}

// Shard 0 takes the connection off the backlog on its loop and hands the socket to `target`.
// Without memory for the hand-over the connection stays in the backlog, as with no memory for a
// connection of its own.
void hand_over(uv_stream_t* listener, http_server* target) {
  uv_tcp_t* handle = zalloc<uv_tcp_t>();
  if (!handle || uv_tcp_init(listener->loop, handle) != 0) {
    http_log_internal(0, "connect error fd");
    free(handle);
    return;
  }
  int sock = -1;
  uv_os_fd_t fd;
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(handle)) == 0 &&
      uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd) == 0) {
    int accepted = platform_stream_socket(fd);
    if (accepted >= 0) sock = platform_dup_socket(accepted);
  }
  uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
  if (sock < 0) {
    http_log_internal(0, "connect error fd");
    return;
  }
  if (queue_twin(target, "_on_connection", 0, _async_adopt_connection, adopt_record{{}, target, sock}) != 0)
    platform_close_dup(sock);  // the shard is stopping
}
}  // namespace

void _on_connection(uv_stream_t* listener, int status) {
  if (status != 0) return;
  http_server* server = server_of_listener(listener);
  if (server->first) {
    // Several loops: round-robin over the shards, this one included.  A shard whose thread could
    // not be started is passed over (its turn is served here).
    uint32_t k = server->next_shard;
    server->next_shard = k + 1 == server->loop_count ? 0 : k + 1;
    if (k != 0 && server->shards[k]->thread_started) {
      hand_over(listener, server->shards[k]);
      return;
    }
  }
  if (at_cap(server) && !make_room(listener, server)) return;
  http_client* client;
  tcp_conn* conn;
  if (!new_connection(server, &client, &conn)) return;
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(conn->stream)) != 0) {
    refuse_connection(conn, client);
    return;
  }
  begin_accept(server, client, conn);
}

void close_accepting_clients(http_server* server) {
  list_node* head = accepting_list(server);
  while (!list_empty(head)) discard_accepting(list_entry(head->next, http_client, link));
  // What the cap counted since its last line is reported before the timer goes.
  if (server->cap_report) {
    if (server->cap_refused != 0 || server->cap_evicted != 0) report_cap(server);
    uv_close(reinterpret_cast<uv_handle_t*>(server->cap_report), _free_closed_handle);
    server->cap_report = nullptr;
  }
}
