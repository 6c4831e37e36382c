// The client record: accepting a connection, its lifetime holds, closing it, and finding a request
// by its id.
#include <stddef.h>
#include <stdlib.h>

#include "http/conn.h"
#include "base/alloc.h"
#include "http/server.h"
#include "http/response.h"
#include "platform/platform_net.h"
#include "transport/transport.h"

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
  --server->accepting_count;
  client->handshake_deadline = 0;
  if (result != 0) {
    http_log_internal(1, "_on_accept_result, fail, result=%d", result);
  } else if (!server->stopping) {  // after the stop, a late accept must not keep the loop alive
    http_parser_init(&client->parser, HTTP_REQUEST);
    client->parser.data = client;
    client->capture_row = -1;
    // The transport never calls back from inside the call, so the first block arrives on a later
    // turn, after the client has been listed.
    if (start_receive(client, _on_recv_result_header) == 0) {
      if (!server->accepted_configured) {  // else inherited from the listening socket
        // The head and every body piece are separate writes; Nagle's algorithm would hold a
        // small piece back behind the peer's delayed acknowledgement.
        platform_conn_tcp_options(conn->stream);
      }
      list_insert_tail(&server->clients, &client->link);
      ++server->client_count;
      limits_head_start(client);
      http_log_internal(2, "client count %d", static_cast<int>(server->client_count));
      return;
    }
  }
  http_log_internal(1, "_on_accept_result, on_err");
  discard_accepting(client);
}

// The close itself; the caller has checked that no callback of the client is on the stack.
int32_t do_close(http_client* client) {
  release_idle_timer(client);
  drop_waiting_start(client);
  limits_release(client);
  tcp_conn* conn = client->conn;
  if (conn && conn->stream && uv_is_closing(reinterpret_cast<uv_handle_t*>(conn->stream))) return 0;
  client->closing = true;
  http_server* server = client->server;
  if (client->link.next) list_remove(&client->link);
  if (server->client_count > 0) --server->client_count;
  // Releasing a request tells its response's end callback; the client stays intact meanwhile.
  if (client->request) free_request(client->request);
  if (client->detached) free_request(client->detached);
  // A receive still outstanding never hands its buffer back, and a TLS step on the thread pool
  // may still be decrypting into it: the buffer goes with the connection record, which outlives
  // every such step.
  if (conn) {
    conn->recv_orphan = client->recv_given;
  } else {
    free(client->recv_given);
  }
  client->recv_given = nullptr;
  client->recv_pending = false;
  // Every response of the client went with its request above; nothing writes from the head
  // buffer once the stream's close has begun.
  tcp_conn_free(conn);
  buf_pool_put(&server->head_pool, client->head_inline);
  client->head_inline = nullptr;
  client->conn = nullptr;
  free(client->early_body);
  free(client->held);
  free(client->next_file_type);  // next-file options never used
  free(client->next_file_headers);
  free(client);
  http_log_internal(3, "close client");
  return 0;
}

// The connection cap is reached: the connection is taken off the backlog and closed at once, so
// that the backlog never fills with connects that wait for a place and every connection that
// comes after a place frees up gets it.
void refuse_over_cap(uv_stream_t* listener, http_server* server) {
  uv_tcp_t* handle = zalloc<uv_tcp_t>();
  if (!handle || uv_tcp_init(listener->loop, handle) != 0) {
    free(handle);
    return;
  }
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(handle)) == 0) {
    http_log_internal(3, "client limit %u reached, connection closed", static_cast<unsigned>(server->limits.max_clients));
  }
  uv_close(reinterpret_cast<uv_handle_t*>(handle), _free_closed_handle);
}
}  // namespace

void discard_accepting(http_client* client) {
  if (client->link.next) {
    list_remove(&client->link);
    --client->server->accepting_count;
  }
  limits_release(client);
  tcp_conn_free(client->conn);
  client->conn = nullptr;
  free(client);
}

void _on_connection(uv_stream_t* listener, int status) {
  if (status != 0) return;
  http_server* server = server_of_listener(listener);
  uint32_t cap = server->limits.max_clients;
  if (cap != 0 && server->client_count + server->accepting_count >= cap) {
    refuse_over_cap(listener, server);
    return;
  }
  http_client* client = zalloc<http_client>();
  tcp_conn* conn = tcp_conn_new(&server->ops);
  if (!client || !conn) {
    http_log_internal(0, "connect error fd");
    free(client);
    tcp_conn_free(conn);
    return;
  }
  client->server = server;

  // The connection record holds its stream handle; from here tcp_conn_free releases both.
  uv_tcp_t* handle = &conn->own_stream;
  if (uv_tcp_init(listener->loop, handle) != 0) {
    http_log_internal(0, "connect error fd");
    tcp_conn_free(conn);
    free(client);
    return;
  }
  conn->stream = handle;
  if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(handle)) != 0) {
    http_log_internal(0, "connect error fd");
    tcp_conn_free(conn);
    free(client);
    return;
  }
  conn->write_req.data = conn;
  conn->recv_pool = &server->recv_pool;
  client->conn = conn;
  conn->on_write_blocked = _on_write_blocked;
  conn->blocked_ctx = client;
  list_insert_tail(accepting_list(server), &client->link);
  ++server->accepting_count;
  limits_accept(client, &server->limits, server->ops.handshakes);
  if (server->ops.accept(conn, client, _on_accept_result) != 0) {
    http_log_internal(0, "connect error fd");
    discard_accepting(client);
  }
}

char* client_head_buf(http_client* client) {
  if (!client->head_inline) client->head_inline = buf_pool_get(&client->server->head_pool, HTTP_HEAD_INLINE_SIZE);
  return client->head_inline;
}

void client_hold(http_client* client) {
  ++client->hold;
  ++client->server->busy;
}

void client_release(http_client* client) {
  --client->server->busy;
  if (--client->hold > 0 || !client->close_scheduled) return;
  client->close_scheduled = false;
  do_close(client);
}

int32_t close_client(http_client* client) {
  if (!client || client->closing) return 0;
  if (client->hold > 0) {
    // One of its callbacks is on the stack: the outermost client_release closes it.
    client->close_scheduled = true;
    stop_idle_timer(client);
    return 0;
  }
  return do_close(client);
}

http_request* find_request(http_server* server, int32_t request_id) {
  if (!server) return nullptr;
  // Usually the request is among the most recent ones: no walk over every connection.
  http_request* recent = server->recent_requests[static_cast<uint32_t>(request_id) % kRecentSlots];
  if (recent && recent->id == request_id) {
    http_client* client = recent->client;
    if (client->request == recent && !client->close_scheduled && !client->closing) return recent;
  }
  for (list_node* node = server->clients.next; node != &server->clients; node = node->next) {
    http_client* client = list_entry(node, http_client, link);
    if (client->close_scheduled || client->closing) continue;
    if (client->request && client->request->id == request_id) return client->request;
  }
  return nullptr;
}

void close_accepting_clients(http_server* server) {
  list_node* head = accepting_list(server);
  while (!list_empty(head)) discard_accepting(list_entry(head->next, http_client, link));
}

void _async_http_stop_response(void* record) {
  stop_record* stop = static_cast<stop_record*>(record);
  http_request* request = find_request(stop->server, stop->request_id);
  if (request && request->client) close_client(request->client);
  free(stop);
}
