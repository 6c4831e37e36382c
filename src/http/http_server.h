// The server record and the loop-thread helpers every subsystem uses.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "base/buf_pool.h"
#include "base/call_channel.h"
#include "base/list.h"
#include "portico.h"
#include "transport/transport.h"

// Time-outs in milliseconds and caps; every zero keeps the unlimited behaviour.
struct server_limits {
  uint32_t head_timeout_ms;
  uint32_t handshake_timeout_ms;
  uint32_t body_timeout_ms;
  uint32_t send_timeout_ms;
  uint32_t max_clients;
  uint32_t max_head_bytes;
  uint32_t error_responses;    // non-zero: a refused head is answered before the close
  uint32_t http2;              // HTTP_OPT_HTTP2 bits (below)
  uint32_t http2_max_streams;  // streams open at once per HTTP/2 connection, 0 = 100
};

// HTTP_OPT_HTTP2's bits.
constexpr uint32_t HTTP2_OVER_TLS = 1;         // "h2" offered before "http/1.1" in ALPN
constexpr uint32_t HTTP2_PRIOR_KNOWLEDGE = 2;  // a plain connection may open with the preface
constexpr uint32_t HTTP2_UPGRADE = 4;          // "Upgrade: h2c" (not supported)

struct http_client;

// Slots of the server's recent-request table (http_server.recent_requests).
constexpr uint32_t kRecentSlots = 256;

// The writer sits below reception and the time-outs, which answer through it (a refused request,
// a host's non-zero return); it hands a connection back to them through these, set when the
// server is made: after a kept-alive response, reading resumes (resume_reception); a response
// write was handed to the transport, and the send time-out watches it (limits_send_started).
struct reception_hooks {
  void (*resume)(http_client* client);
  void (*send_started)(http_client* client);
};

struct http_server {
  // Listed clients.  Written by the loop thread only, through count_listed; with several loops
  // any loop reads every shard's count (HTTP_OPT_CLIENT_COUNT sums them) with listed_clients.
  uint32_t client_count;
  uv_tcp_t listener;  // listening handle; its loop is the server's loop, its data the wake handle
  list_node clients;  // http_client.link, oldest first
  int32_t last_request_id;
  http_request_cb on_request;
  transport_ops ops;  // the transport of every connection (plain TCP or TLS)
  reception_hooks reception;
  call_channel calls;  // how other threads (and later turns) reach the loop thread

  bool stopping;  // the stop has run
  int32_t busy;   // client callbacks on the stack (a stop waits for them)
  // Clients whose transport accept (a TLS handshake) is still under way: not listed in clients,
  // closed by the stop with close_accepting_clients (accept.cpp).  Null links until first use.
  list_node accepting;
  // The most recent requests by id (slot id % size): find_request looks here before it walks the
  // client list.  A slot only ever holds a live request: free_request clears it.
  http_request* recent_requests[kRecentSlots];
  // The listening socket carries the TCP options every accepted connection needs (keep-alive,
  // no Nagle delay): accepted sockets inherit them and need no set-up of their own.
  bool accepted_configured;

  // File-response and Date options (file_headers.cpp); all off by default.
  char* mime_types;      // "ext type" lines, owned; null: every file is application/octet-stream
  bool file_validators;  // Last-Modified, ETag, conditional and ranged answers
  bool date_header;      // a Date line on every response
  int64_t date_second;   // the second date_text was formatted for
  char date_text[48];    // "Date: <IMF-fixdate>\r\n"
  // Limits for slow and idle peers (0: off), copied into each connection when it is accepted.
  server_limits limits;
  uint32_t accepting_count;  // clients on the accepting list (the connection cap counts them)
  // Listed and accepting clients without a request in progress, longest waiting first
  // (http_client.idle_link); null links until first use.
  list_node idle_clients;
  // The cap's refusals and evictions since its last log line; the timer (made at the first one,
  // closed by the stop) reports them at most once per second.
  uint32_t cap_refused;
  uint32_t cap_evicted;
  uv_timer_t* cap_report;
  // Receive buffers (HTTP_RECV_BUF_SIZE) and response head buffers (HTTP_HEAD_INLINE_SIZE) of the
  // connections, taken while in use and given back when a connection goes idle.
  buf_pool recv_pool;
  buf_pool head_pool;
  // First chunks of small files (FILE_SMALL_BUF_SIZE), taken by a file response while it is read
  // and written.
  buf_pool file_pool;
  // Records of file responses (file_send.cpp), kept for the next one.
  buf_pool sender_pool;
  // Open descriptors of recently sent files (file_cache.cpp); null until first use.
  struct file_cache* file_cache;
  // Wakes the loop for the stop; part of the record, so that running the server needs no memory.
  uv_async_t wake;

  // Several loops (HTTP_OPT_LOOPS): each loop serves its connections with a server record of its
  // own, a shard; the host's record is shard 0, which alone listens and hands accepted sockets
  // round-robin to the shards.  Shard k numbers its requests k, k + n, k + 2n, ... so that an
  // id names its shard.  Set by http_server_run before any loop runs, fixed until it returns;
  // with one loop `first` stays null and nothing below is used.
  uint32_t loops_wanted;  // the option as set; 0 and 1: one loop
  uint32_t loop_count;    // shards running (shard 0's record; 1 in every other shard)
  uint32_t shard_index;   // this shard's k
  uint32_t shard_stride;  // n on every shard of a set, 1 otherwise: ids advance by it
  uint32_t next_shard;    // shard 0: the shard the next accepted connection goes to
  http_server* first;     // shard 0, on every shard of a set; null with one loop
  http_server** shards;   // shard 0: the loop_count shards, shard 0 first
  uv_thread_t thread;     // a shard's own loop thread (shards 1..n-1)
  bool thread_started;    // written and read by loop 0's thread only (the run, the spread)
};

// Relaxed atomic accesses: plain moves on the usual processors, and no race between loops.
inline uint32_t listed_clients(const http_server* server) {
  return __atomic_load_n(&server->client_count, __ATOMIC_RELAXED);
}
inline void count_listed(http_server* server, uint32_t count) {
  __atomic_store_n(&server->client_count, count, __ATOMIC_RELAXED);
}

// A host's thread may call while http_server_run is still making the set: `first` is published
// (release) once the set is complete.
inline http_server* first_shard(const http_server* server) {
  return __atomic_load_n(&server->first, __ATOMIC_ACQUIRE);
}

// The shard that owns request_id: the record itself with one loop.
inline http_server* shard_of(http_server* server, int32_t request_id) {
  http_server* first = first_shard(server);
  if (!first) return server;
  return first->shards[static_cast<uint32_t>(request_id) % first->loop_count];
}

// The shard whose loop thread the caller is on, or null (no loop thread of this server's set).
inline http_server* current_shard(http_server* server) {
  http_server* first = first_shard(server);
  if (!first) return call_channel_on_loop(&server->calls) ? server : nullptr;
  for (uint32_t k = 0; k < first->loop_count; ++k)
    if (call_channel_on_loop(&first->shards[k]->calls)) return first->shards[k];
  return nullptr;
}

// Shard 0, the record the host holds.
inline http_server* home_shard(http_server* server) {
  http_server* first = first_shard(server);
  return first ? first : server;
}

// True when the caller runs on the server's loop thread (never before http_server_run).
inline bool is_loop_thread(const http_server* server) { return call_channel_on_loop(&server->calls); }

inline uv_loop_t* server_loop(http_server* server) { return server->listener.loop; }
