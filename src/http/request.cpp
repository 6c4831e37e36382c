// The request record: one allocation with room for the texts of a typical head, its strings,
// its library flags, its id, and its release with the attached response.
#include <assert.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "http/conn.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response.h"

namespace {
// A request record and, behind it, room for the texts of a typical head, in one allocation that
// stays within the allocator's small-block cache.  The record's strings live here while they fit
// and on the heap otherwise; free_request tells the two apart by address.
constexpr size_t kTextRoom = 224;
constexpr size_t kRawRoom = 608;
struct request_block {
  http_request request;  // first: the record's address is the block's
  uint32_t text_used;
  uint16_t flags;        // request_flag bits
  deferred_end end;      // a body end waiting for its later turn
  int64_t range_suffix;  // the N of a Range "-N" (-1: none), which range_start cannot tell from "N-"
  char text[kTextRoom];  // url, host, cookie, referer, content_type, one after the other
  char raw[kRawRoom];    // raw_headers while its capacity fits
};
static_assert(sizeof(request_block) <= 1016, "the block should stay a small allocation");

request_block* block_of(http_request* request) { return reinterpret_cast<request_block*>(request); }

bool in_block(http_request* request, const char* p) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(request);
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  return at >= begin && at < begin + sizeof(request_block);
}
// Gives raw_headers the capacity `cap`: inside the block while it fits there, else on the heap.
// False when the heap refused; the text and its capacity are then as they were.
bool raw_reserve(http_request* request, size_t cap) {
  char* old = request->raw_headers;
  char* text;
  if (cap <= kRawRoom && (!old || in_block(request, old))) {
    text = block_of(request)->raw;
  } else if (old && !in_block(request, old)) {
    text = static_cast<char*>(heap_realloc(old, cap));
  } else {
    text = static_cast<char*>(heap_alloc(cap));
    if (text && old) memcpy(text, old, static_cast<size_t>(request->raw_headers_len) + 1);
  }
  if (!text) return false;
  request->raw_headers = text;
  request->raw_headers_cap = static_cast<int32_t>(cap);
  return true;
}
// The next request id of a shard: k, k + n, k + 2n, ... for shard k of n (1, 2, 3, ... with one
// loop), positive, starting again at the first when it would pass INT32_MAX.
int32_t next_request_id(http_server* server) {
  const uint32_t stride = server->shard_stride;
  if (stride <= 1) {
    int32_t id = static_cast<int32_t>(static_cast<uint32_t>(server->last_request_id) + 1u);
    if (id <= 0) id = 1;
    server->last_request_id = id;
    return id;
  }
  int32_t last = server->last_request_id;
  int32_t id = static_cast<int32_t>(static_cast<uint32_t>(last) + stride);
  if (last <= 0 || id <= 0)
    id = server->shard_index ? static_cast<int32_t>(server->shard_index) : static_cast<int32_t>(stride);
  server->last_request_id = id;
  return id;
}

// A shard's ids are all k modulo n: the slot is taken from the id's sequence number, so that
// every slot of the table is used.
uint32_t recent_slot(const http_server* server, int32_t id) {
  const uint32_t stride = server->shard_stride;
  const uint32_t n = static_cast<uint32_t>(id);
  return (stride <= 1 ? n : n / stride) % kRecentSlots;
}
}  // namespace

void free_text(http_request* request, char* text) {
  if (!text) return;
  if (!in_block(request, text)) {
    free(text);
    return;
  }
  // A string inside the block lies in its text or raw room, never over the record itself.
  assert(text >= block_of(request)->text && "request string over the record");
}

char* alloc_text(http_request* request, size_t size) {
  request_block* block = block_of(request);
  if (size <= kTextRoom - block->text_used) {
    char* text = block->text + block->text_used;
    block->text_used += static_cast<uint32_t>(size);
    return text;
  }
  return static_cast<char*>(heap_alloc(size));
}

char* copy_text(http_request* request, const char* at, size_t length) {
  char* text = alloc_text(request, length + 1);
  if (!text) return nullptr;
  memcpy(text, at, length);
  text[length] = '\0';
  return text;
}

// False when the copy could not be made (the field is then empty).
bool replace_text(http_request* request, char** field, const char* at, size_t length) {
  free_text(request, *field);
  *field = copy_text(request, at, length);
  return *field != nullptr;
}

// Appends a piece and its separator, keeping the text NUL-terminated.  False when no room could
// be made for it.
bool raw_append(http_request* request, const char* at, size_t length, const char* sep, int32_t sep_len) {
  int64_t n = static_cast<int64_t>(length);
  if (request->raw_headers_len + n + 8 > request->raw_headers_cap &&
      !raw_reserve(request, static_cast<size_t>(2 * (request->raw_headers_len + n) + 8))) {
    return false;
  }
  char* end = request->raw_headers + request->raw_headers_len;
  memcpy(end, at, length);
  memcpy(end + length, sep, static_cast<size_t>(sep_len));
  end[length + static_cast<size_t>(sep_len)] = '\0';
  request->raw_headers_len += static_cast<int32_t>(n) + sep_len;
  return true;
}

void placeholder_request(http_request* out, int32_t id, void* user_data) {
  memset(out, 0, sizeof *out);
  out->id = id;
  out->user_data = user_data;
}

http_request* find_request(http_server* server, int32_t request_id) {
  if (!server) return nullptr;
  // Usually the request is among the most recent ones: no walk over every connection.
  http_request* recent = server->recent_requests[recent_slot(server, request_id)];
  if (recent && recent->id == request_id) {
    http_client* client = recent->client;
    if (client->request == recent && !client_gone(client)) return recent;
  }
  for (list_node* node = server->clients.next; node != &server->clients; node = node->next) {
    http_client* client = list_entry(node, http_client, link);
    if (client_gone(client)) continue;
    if (client->request && client->request->id == request_id) return client->request;
  }
  return nullptr;
}

uint16_t& request_flags(http_request* request) { return block_of(request)->flags; }

deferred_end& request_deferred_end(http_request* request) { return block_of(request)->end; }

int64_t& request_range_suffix(http_request* request) { return block_of(request)->range_suffix; }

void request_to(http_request* request, int32_t state) {
#ifndef NDEBUG
  int32_t from = request->state;
  bool legal = false;
  switch (state) {
    case REQ_ACCEPTED:
      legal = from == REQ_HEAD || from == REQ_ACCEPTED || from == REQ_COMPLETE || from == REQ_DONE;
      break;
    case REQ_COMPLETE: legal = from == REQ_ACCEPTED || from == REQ_DONE || from == REQ_COMPLETE; break;
    // The writer's head may go out before the head or body has been read in full.
    case REQ_SENDING_HEAD: legal = from <= REQ_COMPLETE || from == REQ_DONE; break;
    case REQ_SENDING_BODY: legal = from == REQ_SENDING_HEAD; break;
    case REQ_DONE: legal = from == REQ_ACCEPTED || from == REQ_COMPLETE || from == REQ_SENDING_BODY; break;
    default: break;
  }
  // Reception's steps (1, 2 and its 5) are taken only while no response is being written.
  if (state <= REQ_COMPLETE && from >= REQ_SENDING_HEAD && from != REQ_DONE) legal = false;
  assert(legal && "illegal request state step");
#endif
  request->state = state;
}

int32_t begin_request(http_client* client) {
  request_block* block = static_cast<request_block*>(heap_alloc(sizeof(request_block)));
  if (!block) return -1;
  // Only the record is zero-filled: the text room is handed out from its start.
  memset(&block->request, 0, sizeof block->request);
  block->text_used = 0;
  block->flags = 0;
  block->end = {};
  block->range_suffix = -1;
  http_request* request = &block->request;
  request->range_start = -1;
  request->range_end = 0;
  request->state = REQ_HEAD;
  request->client = client;
  client->request = request;

  http_server* server = client->server;
  request->id = next_request_id(server);
  server->recent_requests[recent_slot(server, request->id)] = request;

  client->body_chunked = false;
  client->body_complete = false;
  client->body_end_reported = false;
  client->capture_pending = false;
  client->capture_row = -1;
  free(client->early_body);
  client->early_body = nullptr;
  client->early_body_len = 0;
  client->head = {};
  return 0;
}

void free_request(http_request* request) {
  if (!request) return;
  http_client* client = request->client;
  if (client && client->server) {
    http_request*& slot = client->server->recent_requests[recent_slot(client->server, request->id)];
    if (slot == request) slot = nullptr;
  }
  if (client) {
    if (client->request == request) client->request = nullptr;
    if (client->detached == request) client->detached = nullptr;
  }
  if (request->response) finish_response(request->response);
  free_text(request, request->host);
  free_text(request, request->referer);
  free_text(request, request->cookie);
  free_text(request, request->content_type);
  free_text(request, request->url);
  free_text(request, request->raw_headers);
  free(request);
}
