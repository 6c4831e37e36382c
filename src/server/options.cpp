// Numbered options of a server (level 0) and of a connection (level 1), in the style of the
// socket option calls.  They run on the calling thread: the host calls them on the loop thread.
#include <stdlib.h>
#include <string.h>

#include "http/conn.h"
#include "http/file_headers.h"
#include "http/http_server.h"
#include "http/twin.h"
#include "platform/platform_net.h"
#include "transport/tls_ctx.h"
#include "transport/transport.h"

namespace {

// The connection's TCP handle, or null when it has none any more.
uv_tcp_t* client_stream(http_client* client) { return client->conn ? client->conn->stream : nullptr; }

constexpr int32_t kIpv4AddrSize = 16;  // sockaddr_in
constexpr int32_t kIpv6AddrSize = 28;  // sockaddr_in6
static_assert(sizeof(sockaddr_in) == kIpv4AddrSize && sizeof(sockaddr_in6) == kIpv6AddrSize,
              "the peer address sizes portico.h promises");

// ::ffff:a.b.c.d, the form an IPv4 peer of a dual-stack listener takes.
bool is_v4_mapped(const sockaddr_in6& v6) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(&v6.sin6_addr, prefix, sizeof prefix) == 0;
}

// An IPv4 peer reads as the 16-byte sockaddr_in, also when it reached a dual-stack listener as a
// v4-mapped IPv6 address, so that a host written for IPv4 reads every IPv4 peer alike.  Any
// other IPv6 peer reads as the 28-byte sockaddr_in6, only into a buffer stated to hold it: a
// length of 0 or 16 (what such a host passes) is refused rather than written past.
int32_t get_peer_addr(http_client* client, void* value, int32_t* length) {
  if (!client->conn || !client->conn->stream) return -1;
  struct sockaddr_storage addr;
  memset(&addr, 0, sizeof addr);
  int namelen = static_cast<int>(sizeof addr);
  if (uv_tcp_getpeername(client->conn->stream, reinterpret_cast<struct sockaddr*>(&addr), &namelen) != 0) return -1;
  struct sockaddr_in v4;
  memset(&v4, 0, sizeof v4);
  if (addr.ss_family == AF_INET) {
    memcpy(&v4, &addr, sizeof v4);
  } else if (addr.ss_family == AF_INET6) {
    struct sockaddr_in6 v6;
    memcpy(&v6, &addr, sizeof v6);
    if (!is_v4_mapped(v6)) {
      if (*length < kIpv6AddrSize) {
        http_log_internal(0, "http_get_opt, length too small for an IPv6 peer, level=%d option=%d",
                          HTTP_OPT_LEVEL_CLIENT, HTTP_OPT_PEER_ADDR);
        return -1;
      }
      memcpy(value, &v6, sizeof v6);
      *length = kIpv6AddrSize;
      return 0;
    }
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    memcpy(&v4.sin_addr, reinterpret_cast<const unsigned char*>(&v6.sin6_addr) + 12, 4);
  } else {
    return -1;
  }
  memcpy(value, &v4, sizeof v4);
  *length = kIpv4AddrSize;
  return 0;
}

// The file-response and Date options: 32.. at either level.
bool is_file_option(int32_t level, int32_t option) {
  if (level == HTTP_OPT_LEVEL_SERVER) return option >= HTTP_OPT_MIME_TYPES && option <= HTTP_OPT_DATE;
  return option == HTTP_OPT_NEXT_FILE_CONTENT_TYPE || option == HTTP_OPT_NEXT_FILE_HEADERS;
}

int32_t get_file_option(int32_t level, void* obj, int32_t option, void* value, int32_t* length) {
  if (level == HTTP_OPT_LEVEL_SERVER) return file_option_get(static_cast<http_server*>(obj), option, value, length);
  return next_file_option_get(static_cast<http_client*>(obj), option, value, length);
}

int32_t set_file_option(int32_t level, void* obj, int32_t option, void* value, int32_t length) {
  if (level == HTTP_OPT_LEVEL_SERVER) return file_option_set(static_cast<http_server*>(obj), option, value, length);
  return next_file_option_set(static_cast<http_client*>(obj), option, value, length);
}

bool server_limit_number(int32_t option) {
  return (option >= HTTP_OPT_HEAD_TIMEOUT_MS && option <= HTTP_OPT_HTTP2) || option == HTTP_OPT_HTTP2_MAX_STREAMS;
}

// The limit a server option number names, or null for a number that is not a limit.
uint32_t* server_limit(http_server* server, int32_t option) {
  server_limits& limits = server->limits;
  switch (option) {
    case HTTP_OPT_HEAD_TIMEOUT_MS: return &limits.head_timeout_ms;
    case HTTP_OPT_HANDSHAKE_TIMEOUT_MS: return &limits.handshake_timeout_ms;
    case HTTP_OPT_BODY_TIMEOUT_MS: return &limits.body_timeout_ms;
    case HTTP_OPT_SEND_TIMEOUT_MS: return &limits.send_timeout_ms;
    case HTTP_OPT_MAX_CLIENTS: return &limits.max_clients;
    case HTTP_OPT_MAX_HEAD_BYTES: return &limits.max_head_bytes;
    case HTTP_OPT_ERROR_RESPONSES: return &limits.error_responses;
    case HTTP_OPT_HTTP2: return &limits.http2;
    case HTTP_OPT_HTTP2_MAX_STREAMS: return &limits.http2_max_streams;
    default: return nullptr;
  }
}

// HTTP/2's bits: over TLS (ALPN) and prior knowledge on plain connections; the Upgrade path is not
// built.  False (logged) for a value the server cannot take; else the TLS context's ALPN follows.
bool set_http2(http_server* server, const void* value) {
  uint32_t bits;
  memcpy(&bits, value, 4);
#ifndef PORTICO_HAVE_NGHTTP2
  if (bits != 0) {
    http_log_internal(0, "http_set_opt, HTTP/2 is not built in, level=%d option=%d", HTTP_OPT_LEVEL_SERVER,
                      HTTP_OPT_HTTP2);
    return false;
  }
#endif
  if (bits & ~(HTTP2_OVER_TLS | HTTP2_PRIOR_KNOWLEDGE)) {
    http_log_internal(0, "http_set_opt, unsupported HTTP/2 bits 0x%x, level=%d option=%d", bits,
                      HTTP_OPT_LEVEL_SERVER, HTTP_OPT_HTTP2);
    return false;
  }
  if (server->ops.handshakes && server->ops.shared)
    tls_ctx_offer_h2(static_cast<SSL_CTX*>(server->ops.shared), (bits & HTTP2_OVER_TLS) != 0);
  return true;
}

// Limits are plain numbers read when a connection is accepted: set before the server runs, or on
// its loop thread, they apply to the connections accepted afterwards (the answers to refused heads
// are looked up when a head is read).
int32_t set_server_limit(http_server* server, int32_t option, const void* value) {
  uint32_t* limit = server_limit(server, option);
  if (!limit) return -1;
  if (option == HTTP_OPT_HTTP2 && !set_http2(server, value)) return -1;
  memcpy(limit, value, 4);
  return 0;
}

int32_t get_server_limit(http_server* server, int32_t option, void* value, int32_t* length) {
  uint32_t* limit = server_limit(server, option);
  if (!limit) return -1;
  memcpy(value, limit, 4);
  *length = 4;
  return 0;
}

// The number of loops is read once, by http_server_run: later it would change nothing.
int32_t set_loops(http_server* server, const void* value) {
  if (first_shard(server) || is_loop_thread(server)) {
    http_log_internal(0, "http_set_opt, the loops are set before the server runs, level=%d option=%d",
                      HTTP_OPT_LEVEL_SERVER, HTTP_OPT_LOOPS);
    return -1;
  }
  memcpy(&server->loops_wanted, value, 4);
  return 0;
}

int32_t set_server_option(http_server* server, int32_t option, void* value, int32_t length) {
  if (is_file_option(HTTP_OPT_LEVEL_SERVER, option)) return file_option_set(server, option, value, length);
  return set_server_limit(server, option, value);
}

// A level-0 option that one shard took, carried to another shard's loop as that shard's value:
// the text (the media-type table) is a copy the record owns until the twin installs it.
struct option_record {
  async_call_item call;
  http_server* server;
  int32_t option;
  uint32_t number;
  char* text;
};

void _async_copy_server_option(void* arg) {
  option_record* record = static_cast<option_record*>(arg);
  http_server* server = record->server;
  switch (record->option) {
    case HTTP_OPT_MIME_TYPES:
      free(server->mime_types);
      server->mime_types = record->text;
      record->text = nullptr;
      break;
    case HTTP_OPT_FILE_VALIDATORS: server->file_validators = record->number != 0; break;
    case HTTP_OPT_DATE: server->date_header = record->number != 0; break;
    default: *server_limit(server, record->option) = record->number; break;
  }
  free(record->text);
  free(record);
}

// Several loops: the option as `from` now holds it goes to every other shard through its call
// channel, so that each loop applies it from its next turn and no loop writes another's record.
void copy_to_other_shards(http_server* from, int32_t option) {
  http_server* first = first_shard(from);
  for (uint32_t k = 0; k < first->loop_count; ++k) {
    http_server* shard = first->shards[k];
    if (shard == from) continue;
    option_record fields{{}, shard, option, 0, nullptr};
    if (option == HTTP_OPT_MIME_TYPES) {
      if (from->mime_types && !(fields.text = heap_strdup(from->mime_types))) {
        http_log_internal(0, "http_set_opt, out of memory, level=%d option=%d", HTTP_OPT_LEVEL_SERVER, option);
        continue;
      }
    } else if (option == HTTP_OPT_FILE_VALIDATORS || option == HTTP_OPT_DATE) {
      fields.number = option == HTTP_OPT_DATE ? from->date_header : from->file_validators;
    } else {
      fields.number = *server_limit(from, option);
    }
    if (queue_twin(shard, "http_set_opt", 0, _async_copy_server_option, fields) != 0) free(fields.text);
  }
}

// The size of the fixed-size value that an option's get writes into the caller's buffer (or its
// set reads from it); 0 where there is none: a text, a pointer passed as the value itself, a
// value returned as the result, or a number that is refused anyway.
int32_t fixed_size(int32_t level, int32_t option, bool get) {
  if (level == HTTP_OPT_LEVEL_SERVER) {
    switch (option) {
      case HTTP_OPT_CLIENT_COUNT: return get ? 4 : 0;
      case HTTP_OPT_LOOPS: return 4;
      case HTTP_OPT_MIME_TYPES: return get ? 4 : 0;  // the number of entries; set: a text
      case HTTP_OPT_FILE_VALIDATORS:
      case HTTP_OPT_DATE: return 4;
      default: return server_limit_number(option) ? 4 : 0;
    }
  }
  if (level != HTTP_OPT_LEVEL_CLIENT) return 0;
  switch (option) {
    case HTTP_OPT_FILE_CHUNK_SIZE:
    case HTTP_OPT_PROGRESS_INTERVAL_MS: return 4;
    case HTTP_OPT_SNDBUF:
    case HTTP_OPT_RCVBUF: return static_cast<int32_t>(sizeof(int));
    case HTTP_OPT_KEEPALIVE_MS: return get ? 0 : 4;
    case HTTP_OPT_PEER_ADDR: return get ? kIpv4AddrSize : 0;  // an IPv6 peer needs more: get_peer_addr
    default: return 0;
  }
}

// A stated length of a fixed-size value: 0 is "not given" (the buffer holds the value), anything
// from the value's size up has room; a shorter one (negative included) is refused, so that
// nothing is written or read past it.
bool length_holds(int32_t length, int32_t size) { return length == 0 || length >= size; }

int32_t refuse(const char* call, const char* why, int32_t level, int32_t option) {
  http_log_internal(0, "%s, %s, level=%d option=%d", call, why, level, option);
  return -1;
}

}  // namespace

extern "C" PORTICO_API int32_t http_get_opt(int32_t level, void* obj, int32_t option, void* value,
                                            int32_t* length) {
  if (!obj) return refuse("http_get_opt", "null object", level, option);
  int32_t size = fixed_size(level, option, true);
  if (size > 0) {
    if (!value || !length) return refuse("http_get_opt", "null value or length", level, option);
    if (!length_holds(*length, size)) return refuse("http_get_opt", "length too small", level, option);
  }
  if (level == HTTP_OPT_LEVEL_SERVER) {
    http_server* server = static_cast<http_server*>(obj);
    // Several loops: each loop reads its own shard's copy of the options.
    if (http_server* own = first_shard(server) ? current_shard(server) : nullptr) server = own;
    if (is_file_option(level, option)) return get_file_option(level, server, option, value, length);
    uint32_t number;
    if (option == HTTP_OPT_LOOPS) {
      number = home_shard(server)->loops_wanted;
    } else if (option == HTTP_OPT_CLIENT_COUNT) {
      http_server* first = first_shard(server);
      number = listed_clients(server);
      if (first) {
        number = 0;
        for (uint32_t k = 0; k < first->loop_count; ++k) number += listed_clients(first->shards[k]);
      }
    } else {
      return get_server_limit(server, option, value, length);
    }
    memcpy(value, &number, 4);
    *length = 4;
    return 0;
  }
  if (level == HTTP_OPT_LEVEL_CLIENT && is_file_option(level, option))
    return get_file_option(level, obj, option, value, length);
  if (level != HTTP_OPT_LEVEL_CLIENT) return -1;
  http_client* client = static_cast<http_client*>(obj);
  switch (static_cast<uint32_t>(option)) {
    case HTTP_OPT_FILE_CHUNK_SIZE:
    case HTTP_OPT_PROGRESS_INTERVAL_MS: {
      uint32_t v = option == HTTP_OPT_FILE_CHUNK_SIZE ? client->file_chunk_size : client->progress_interval_ms;
      memcpy(value, &v, 4);
      *length = 4;
      return 0;
    }
    case HTTP_OPT_SNDBUF:
    case HTTP_OPT_RCVBUF: {
      // The system writes no more than the length it is given; the caller's length changes only
      // when it succeeds.
      int32_t room = *length == 0 ? size : *length;
      int32_t r = platform_get_sockbuf(client_stream(client), option == HTTP_OPT_SNDBUF, value, &room);
      if (r == 0) *length = room;
      return r;
    }
    case HTTP_OPT_KEEPALIVE_MS:
      // A stream's: its connection's idle time (the stream itself ends with its response).
      return client->h2_parent ? client->h2_parent->keepalive_timeout_ms : client->keepalive_timeout_ms;
    case HTTP_OPT_PROGRESS_CB:
    case HTTP_OPT_OPTION5_PTR:
      // Set-only pointers: a get reports their size and leaves the buffer alone.
      if (!length) return refuse("http_get_opt", "null length", level, option);
      *length = 4;
      return 0;
    case HTTP_OPT_PEER_ADDR: return get_peer_addr(client, value, length);
    default: return -1;
  }
}

extern "C" PORTICO_API int32_t http_set_opt(int32_t level, void* obj, int32_t option, void* value, int32_t length) {
  if (!obj) return refuse("http_set_opt", "null object", level, option);
  int32_t size = fixed_size(level, option, false);
  if (size > 0) {
    if (!value) return refuse("http_set_opt", "null value", level, option);
    if (!length_holds(length, size)) return refuse("http_set_opt", "length too small", level, option);
    length = size;  // what is read, whatever room the caller stated
  }
  if (level == HTTP_OPT_LEVEL_SERVER) {
    http_server* server = static_cast<http_server*>(obj);
    if (option == HTTP_OPT_LOOPS) return set_loops(home_shard(server), value);
    if (!first_shard(server)) return set_server_option(server, option, value, length);
    // Several loops: the caller's own loop takes it now (checked there), the others next turn.
    http_server* own = current_shard(server);
    if (!own) own = first_shard(server);
    int32_t r = set_server_option(own, option, value, length);
    if (r == 0) copy_to_other_shards(own, option);
    return r;
  }
  if (level == HTTP_OPT_LEVEL_CLIENT && is_file_option(level, option))
    return set_file_option(level, obj, option, value, length);
  if (level != HTTP_OPT_LEVEL_CLIENT) return -1;
  http_client* client = static_cast<http_client*>(obj);
  // An HTTP/2 stream's record hands its connection's options on to the connection, and through
  // it to the streams that open later; the stream's own response takes them as well.  Its
  // keep-alive time-out is the connection's idle time only: a stream ends with its response.
  http_client* connection = client->h2_parent ? client->h2_parent : client;
  switch (static_cast<uint32_t>(option)) {
    case HTTP_OPT_FILE_CHUNK_SIZE:
    case HTTP_OPT_KEEPALIVE_MS:
    case HTTP_OPT_PROGRESS_INTERVAL_MS: {
      uint32_t v;
      memcpy(&v, value, 4);
      if (option == HTTP_OPT_FILE_CHUNK_SIZE)
        client->file_chunk_size = connection->file_chunk_size = v;
      else if (option == HTTP_OPT_KEEPALIVE_MS)
        connection->keepalive_timeout_ms = static_cast<int32_t>(v);
      else
        client->progress_interval_ms = connection->progress_interval_ms = v;
      return 0;
    }
    case HTTP_OPT_SNDBUF:
    case HTTP_OPT_RCVBUF: {
      return platform_set_sockbuf(client_stream(client), option == HTTP_OPT_SNDBUF, value, length);
    }
    case HTTP_OPT_PROGRESS_CB:
      client->progress_cb = connection->progress_cb = reinterpret_cast<http_send_progress_cb>(value);
      return 0;
    case HTTP_OPT_OPTION5_PTR: client->option5_ptr = connection->option5_ptr = value; return 0;
    default: return -1;
  }
}
