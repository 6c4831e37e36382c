// The response record: creation and the release with its request.
#include <stdlib.h>

#include "base/alloc.h"
#include "http/conn.h"
#include "http/response.h"

extern "C" PORTICO_API http_response* http_create_response(http_server* server, int32_t request_id) {
  (void)server;
  http_response* response = zalloc_cached<http_response>();
  if (!response) return nullptr;
  response->request_id = request_id;
  return response;
}

void free_response(http_response* response) {
  if (!response) return;
  free(response->head_buf.base);
  free(response);
}

void finish_response(http_response* response) {
  if (!response) return;
  // A file response that the writer never attached still belongs to its file sender, which
  // tells the host and closes the file; the record goes with the sender.
  if (!response->request && response->file_send) {
    // The sender's own release (free_sender) detaches it from the request first: it never
    // reaches here for a response it is freeing itself.
    response_owner* owner = static_cast<response_owner*>(response->file_send);
    owner->gone(owner);
    return;
  }
  // A chunk copied for a transport that cannot frame a piece goes with the response it belongs
  // to (the connection is closing: nothing reads it any more).
  if (response->request && response->request->client) {
    http_client* client = response->request->client;
    free(client->chunk_copy);
    client->chunk_copy = nullptr;
  }
  if (response->on_response_end) {
    // A length still unknown (negative) was never ended by its empty piece: the response is cut.
    int64_t target = end_target(response);
    http_request* owner = response->request;
    bool failed = owner && owner->client && owner->client->body_write_failed;
    response->on_response_end(owner, response->sent_pos == target && !failed ? 0 : 1);
  }
  // The connection's own head buffer stays with the connection.
  http_request* request = response->request;
  if (request && request->client && response->head_buf.base == request->client->head_inline) {
    response->head_buf = uv_buf_init(nullptr, 0);
  }
  free_response(response);
}
