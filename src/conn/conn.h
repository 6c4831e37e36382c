// Connections and requests: what the other subsystems may call.
#pragma once

#include <http_parser.h>
#include <stdint.h>
#include <uv.h>

#include "core/list.h"
#include "portico.h"

struct tcp_conn;

#define HTTP_RECV_BUF_SIZE 16384

struct http_client {
  tcp_conn* conn;
  http_parser parser;           // parser.data points to the client
  http_server* server;
  http_request* request;        // the request in progress, or null
  list_node link;               // in server->clients
  uint32_t file_chunk_size;     // 0 = 65536
  int32_t keepalive_timeout_ms; // 0 closes after every response
  uint32_t progress_interval_ms;// 0 = 200
  uint64_t progress_last_ms;
  uint64_t progress_last_pos;
  http_send_progress_cb progress_cb;
  void* option5_ptr;
  uv_timer_t* idle_timer;       // armed keep-alive idle timer, or null

  // Callbacks of this client on the stack; a close asked for meanwhile is carried out when the
  // outermost one returns.
  int32_t hold;
  bool close_scheduled;
  bool body_mode;               // a body-mode receive serves the connection
  bool end_of_connection;       // the last message did not keep the connection alive
  int32_t last_token;           // parser callback that delivered the last piece (joins split tokens)
  int32_t token_start;          // raw_headers_len where the current header token began
  // Body bytes that came with the head before the host started reception; delivered first.
  char* early_body;
  uint32_t early_body_len;
};

// Closes and releases a client (deferred while one of its callbacks is on the stack).  Returns 0.
int32_t close_client(http_client* client);
// Keeps the client alive across a callback; client_release carries out a close asked for meanwhile.
void client_hold(http_client* client);
void client_release(http_client* client);

// The live request with this id that is the current request of a listed client, or null.
http_request* find_request(http_server* server, int32_t request_id);
// Releases a request, its strings and its attached response (whose end callback is told).
void free_request(http_request* request);
// After a kept-alive response: read the next head (unless body mode serves) under the idle timer.
void resume_reception(http_client* client);

// Loop side of http_stop_response, queued on the call channel with a malloc()ed stop_record.
struct stop_record {
  http_server* server;
  int32_t request_id;
};
void _async_http_stop_response(void* record);
