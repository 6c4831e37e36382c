// Numbered options of a server (level 0) and of a connection (level 1), in the style of the
// socket option calls.  They run on the calling thread: the host calls them on the loop thread.
#include <string.h>

#include "http/conn.h"
#include "http/http_server.h"
#include "http/file_headers.h"
#include "platform/platform_net.h"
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
  return option >= HTTP_OPT_HEAD_TIMEOUT_MS && option <= HTTP_OPT_ERROR_RESPONSES;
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
    default: return nullptr;
  }
}

// Limits are plain numbers read when a connection is accepted: set before the server runs, or on
// its loop thread, they apply to the connections accepted afterwards (the answers to refused heads
// are looked up when a head is read).
int32_t set_server_limit(http_server* server, int32_t option, const void* value) {
  uint32_t* limit = server_limit(server, option);
  if (!limit) return -1;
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

// The size of the fixed-size value that an option's get writes into the caller's buffer (or its
// set reads from it); 0 where there is none: a text, a pointer passed as the value itself, a
// value returned as the result, or a number that is refused anyway.
int32_t fixed_size(int32_t level, int32_t option, bool get) {
  if (level == HTTP_OPT_LEVEL_SERVER) {
    switch (option) {
      case HTTP_OPT_CLIENT_COUNT: return get ? 4 : 0;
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
  if ((level == HTTP_OPT_LEVEL_SERVER || level == HTTP_OPT_LEVEL_CLIENT) && is_file_option(level, option))
    return get_file_option(level, obj, option, value, length);
  if (level == HTTP_OPT_LEVEL_SERVER) {
    if (option != HTTP_OPT_CLIENT_COUNT)
      return get_server_limit(static_cast<http_server*>(obj), option, value, length);
    uint32_t count = static_cast<http_server*>(obj)->client_count;
    memcpy(value, &count, 4);
    *length = 4;
    return 0;
  }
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
    case HTTP_OPT_KEEPALIVE_MS: return client->keepalive_timeout_ms;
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
  if ((level == HTTP_OPT_LEVEL_SERVER || level == HTTP_OPT_LEVEL_CLIENT) && is_file_option(level, option))
    return set_file_option(level, obj, option, value, length);
  if (level == HTTP_OPT_LEVEL_SERVER) return set_server_limit(static_cast<http_server*>(obj), option, value);
  if (level != HTTP_OPT_LEVEL_CLIENT) return -1;
  http_client* client = static_cast<http_client*>(obj);
  switch (static_cast<uint32_t>(option)) {
    case HTTP_OPT_FILE_CHUNK_SIZE:
    case HTTP_OPT_KEEPALIVE_MS:
    case HTTP_OPT_PROGRESS_INTERVAL_MS: {
      uint32_t v;
      memcpy(&v, value, 4);
      if (option == HTTP_OPT_FILE_CHUNK_SIZE)
        client->file_chunk_size = v;
      else if (option == HTTP_OPT_KEEPALIVE_MS)
        client->keepalive_timeout_ms = static_cast<int32_t>(v);
      else
        client->progress_interval_ms = v;
      return 0;
    }
    case HTTP_OPT_SNDBUF:
    case HTTP_OPT_RCVBUF: {
      return platform_set_sockbuf(client_stream(client), option == HTTP_OPT_SNDBUF, value, length);
    }
    case HTTP_OPT_PROGRESS_CB: client->progress_cb = reinterpret_cast<http_send_progress_cb>(value); return 0;
    case HTTP_OPT_OPTION5_PTR: client->option5_ptr = value; return 0;
    default: return -1;
  }
}
