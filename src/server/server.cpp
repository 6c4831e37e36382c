// Server lifecycle: creation on a port range, the running loop, the stop, and the teardown that
// waits for every handle and work item before it frees the server.
#include "http/http_server.h"

#include <stdlib.h>
#include <string.h>

#include "base/alloc.h"
#include "base/call_channel.h"
#include "http/accept.h"
#include "http/client.h"
#include "http/file_cache.h"
#include "http/limits.h"
#include "http/receive.h"
#include "platform/platform_net.h"
#include "transport/socket.h"
#include "transport/tcp.h"
#include "transport/tcp_conn.h"

namespace {
void _on_wakeup(uv_async_t*) {}

void _on_server_close(uv_handle_t* handle) {
  http_log_internal(2, "close server & stop loop");
  uv_stop(handle->loop);
}

void _async_http_server_stop(void* arg);

// Shard 0's stop reaches every other shard through its own channel (shard 0's loop thread made
// the set and alone reads it here); each stops on its loop and its thread then ends.
void stop_other_shards(http_server* server) {
  if (!server->first || server->shard_index != 0) return;
  for (uint32_t k = 1; k < server->loop_count; ++k) {
    http_server* shard = server->shards[k];
    call_channel_refuse_host(&shard->calls);
    call_channel_post(&shard->calls, _async_http_server_stop, shard);
  }
}

void _async_http_server_stop(void* arg) {
  http_server* server = static_cast<http_server*>(arg);
  if (server->stopping) return;
  if (server->busy > 0) {
    // A callback of one of the connections is still on the stack: its client may not be released
    // now.  Try again from a later turn.
    if (call_channel_post(&server->calls, _async_http_server_stop, server) == 0) return;
  }
  server->stopping = true;
  stop_other_shards(server);
  while (!list_empty(&server->clients)) {
    list_node* first = server->clients.next;
    close_client(list_entry(first, http_client, link));
    // A client that could not be released now must not keep the stop from finishing.
    if (server->clients.next == first) list_remove(first);
  }
  // Connections whose handshake is still under way are not listed yet.
  close_accepting_clients(server);
  uv_close(reinterpret_cast<uv_handle_t*>(&server->listener), _on_server_close);
  call_channel_close(&server->calls);
  uv_async_send(static_cast<uv_async_t*>(server->listener.data));
}

void close_all_handles(uv_handle_t* handle, void*) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

// Runs the loop until nothing of it is left, then closes it.
void drain_loop(uv_loop_t* loop) {
  while (uv_run(loop, UV_RUN_DEFAULT) != 0) {
  }
  if (uv_loop_close(loop) == UV_EBUSY) {
    uv_walk(loop, close_all_handles, nullptr);
    while (uv_run(loop, UV_RUN_DEFAULT) != 0) {
    }
    uv_loop_close(loop);
  }
}

// The part of a run on the loop's own thread: the loop until the stop, then the drain that lets
// every connection's close, write, wake-up and pool step finish.  The record stays (another
// loop may still read it) until end_shard frees it.
int32_t run_shard(http_server* server) {
  uv_loop_t* loop = server_loop(server);
  uv_async_t* wake = &server->wake;
  call_channel_enter_loop(&server->calls);
  uv_async_init(loop, wake, _on_wakeup);
  server->listener.data = wake;

  int32_t result = uv_run(loop, UV_RUN_DEFAULT);

  // Connections closed by the stop may still have reads, writes, wake-ups or pool steps pending:
  // run the loop on until nothing is left before anything is freed.
  uv_close(reinterpret_cast<uv_handle_t*>(wake), nullptr);
  tcp_loop_end(loop);
  file_cache_stop(server);
  drain_loop(loop);
  file_cache_free(server);  // every sender has closed: nobody holds a descriptor
  call_channel_drop_queued(&server->calls);
  return result;
}

// Frees a shard whose loop has ended.  The transport's shared part (the TLS context) is shard
// 0's, freed with it once.
void end_shard(http_server* server) {
  call_channel_destroy(&server->calls);
  if (server->shard_index == 0) transport_shared_free(&server->ops);
  buf_pool_drain(&server->recv_pool);
  buf_pool_drain(&server->head_pool);
  buf_pool_drain(&server->file_pool);
  buf_pool_drain(&server->sender_pool);
  free(server->mime_types);  // the media-type table of the file options
  free(server->shards);
  free(server_loop(server));
  free(server);
}

void _run_shard_thread(void* arg) { run_shard(static_cast<http_server*>(arg)); }

// Shard k of a set: its own loop, call channel and (never bound) listening handle, whose close is
// its stop's last step as on shard 0; shard 0's options as they are at the run.  Null (logged)
// without memory.
http_server* make_shard(http_server* first, uint32_t k, uint32_t n) {
  http_server* shard = zalloc<http_server>();
  uv_loop_t* loop = zalloc<uv_loop_t>();
  bool loop_made = shard && loop && uv_loop_init(loop) == 0;
  bool channel_made = loop_made && call_channel_init(&shard->calls, loop) == 0;
  bool listener_made = channel_made && uv_tcp_init(loop, &shard->listener) == 0;
  char* mime = listener_made && first->mime_types ? heap_strdup(first->mime_types) : nullptr;
  if (!listener_made || (first->mime_types && !mime)) {
    http_log_internal(0, "http_server_run, no loop %u of %u: out of resources", static_cast<unsigned>(k),
                      static_cast<unsigned>(n));
    if (listener_made) uv_close(reinterpret_cast<uv_handle_t*>(&shard->listener), nullptr);
    if (channel_made) call_channel_close(&shard->calls);
    if (loop_made) drain_loop(loop);
    if (channel_made) call_channel_destroy(&shard->calls);
    free(loop);
    free(shard);
    return nullptr;
  }
  list_init(&shard->clients);
  shard->ops = first->ops;
  shard->reception = first->reception;
  shard->on_request = first->on_request;
  shard->accepted_configured = first->accepted_configured;
  shard->limits = first->limits;
  shard->mime_types = mime;
  shard->file_validators = first->file_validators;
  shard->date_header = first->date_header;
  shard->shard_index = k;
  shard->loop_count = 1;
  return shard;
}

// Several loops: shards 1..n-1 are made (fewer when resources run out; one loop still serves
// with none of them) and the set is recorded on every shard before any loop runs.  Their
// threads are started by start_shards.
void make_shards(http_server* server, uint32_t n) {
  http_server** shards = static_cast<http_server**>(heap_calloc(n, sizeof(http_server*)));
  if (!shards) {
    http_log_internal(0, "http_server_run, no loop %u of %u: out of resources", 1u, static_cast<unsigned>(n));
    return;
  }
  shards[0] = server;
  uint32_t made = 1;
  while (made < n && (shards[made] = make_shard(server, made, n)) != nullptr) ++made;
  if (made == 1) {
    free(shards);
    return;
  }
  server->shards = shards;
  server->loop_count = made;
  for (uint32_t k = made; k-- > 0;) {
    shards[k]->shard_stride = made;
    __atomic_store_n(&shards[k]->first, server, __ATOMIC_RELEASE);  // shard 0 last: the set is complete
  }
}

// Starts the threads of shards 1..n-1.  A shard whose thread cannot be started is stopped at
// once: its closed channel refuses what comes for it (a connection handed to it is closed), and
// its loop is drained here after the others have ended.
void start_shards(http_server* server) {
  for (uint32_t k = 1; k < server->loop_count; ++k) {
    http_server* shard = server->shards[k];
    shard->thread_started = uv_thread_create(&shard->thread, _run_shard_thread, shard) == 0;
    if (shard->thread_started) continue;
    http_log_internal(0, "http_server_run, loop %u not started", static_cast<unsigned>(k));
    shard->stopping = true;
    call_channel_close(&shard->calls);
    uv_close(reinterpret_cast<uv_handle_t*>(&shard->listener), nullptr);
  }
}

// After loop 0 has ended: every other loop ends (its stop came from shard 0's), its thread is
// joined, and only then are the shards freed, since any loop may still have routed a call to
// another until its own end.
void end_other_shards(http_server* server) {
  for (uint32_t k = 1; k < server->loop_count; ++k) {
    http_server* shard = server->shards[k];
    if (shard->thread_started) {
      uv_thread_join(&shard->thread);
    } else {
      drain_loop(server_loop(shard));
      call_channel_drop_queued(&shard->calls);
    }
  }
  for (uint32_t k = 1; k < server->loop_count; ++k) end_shard(server->shards[k]);
}

// Closes the listening handle of a failed try and lets its close complete, so that the record's
// handle memory can be initialised again.
void release_listener(http_server* server) {
  uv_close(reinterpret_cast<uv_handle_t*>(&server->listener), nullptr);
  uv_run(server_loop(server), UV_RUN_NOWAIT);
}

struct init_progress {
  bool loop_made = false;
  bool channel_made = false;
  bool listener_made = false;
};

// The address a server listens on: IPv4 dotted text, else an IPv6 literal (an optional "%zone"
// names the interface of a link-local address).  Read once; each try of the port search only
// puts its port in.
struct listen_address {
  struct sockaddr_storage addr;
  bool ipv6;
};

int read_listen_address(const char* text, listen_address* out) {
  memset(out, 0, sizeof *out);
  struct sockaddr_in v4;
  int err = uv_ip4_addr(text, 0, &v4);
  if (err == 0) {
    memcpy(&out->addr, &v4, sizeof v4);
    return 0;
  }
  struct sockaddr_in6 v6;
  if (uv_ip6_addr(text, 0, &v6) != 0) return err;  // the IPv4 reading's code, as it always was
  memcpy(&out->addr, &v6, sizeof v6);
  out->ipv6 = true;
  return 0;
}

void set_listen_port(listen_address* where, unsigned port) {
  const uint16_t net_port = htons(static_cast<uint16_t>(port));
  if (where->ipv6)
    reinterpret_cast<struct sockaddr_in6*>(&where->addr)->sin6_port = net_port;
  else
    reinterpret_cast<struct sockaddr_in*>(&where->addr)->sin_port = net_port;
}

// An IPv6 address is named in brackets, so that the port after it reads as the port.
void fail_init(http_server* server, uv_loop_t* loop, const init_progress& made, int err, const char* address,
               unsigned port, bool ipv6 = false) {
  http_log_internal(0, ipv6 ? "init server error, err=%d addr=[%s]:%d" : "init server error, err=%d addr=%s:%d",
                    err, address ? address : "(null)", port);
  if (made.loop_made) {
    if (made.listener_made) uv_close(reinterpret_cast<uv_handle_t*>(&server->listener), nullptr);
    if (made.channel_made) call_channel_close(&server->calls);
    drain_loop(loop);
  }
  if (made.channel_made) call_channel_destroy(&server->calls);
  free(loop);
  free(server);
}
}  // namespace

extern "C" PORTICO_API http_server* http_server_init(const char* address, uint16_t first_port, uint16_t last_port,
                                                     int32_t backlog, uint16_t* out_port) {
  if (!address || !out_port) {
    // Refused before anything is made: *out_port keeps what it held.
    http_log_internal(0, "init server error, err=%d addr=%s:%d", UV_EINVAL, address ? address : "(null)",
                      first_port);
    return nullptr;
  }
  http_server* server = zalloc<http_server>();
  uv_loop_t* loop = zalloc<uv_loop_t>();
  init_progress made;
  if (!server || !loop) {
    fail_init(server, loop, made, UV_ENOMEM, address, first_port);
    return nullptr;
  }
  int err = uv_loop_init(loop);
  if (err) {
    fail_init(server, loop, made, err, address, first_port);
    return nullptr;
  }
  made.loop_made = true;
  server->listener.loop = loop;
  list_init(&server->clients);
  server->ops = tcp_transport;
  server->reception = reception_hooks{resume_reception, limits_send_started};
  *out_port = 0;

  err = call_channel_init(&server->calls, loop);
  if (err) {
    fail_init(server, loop, made, err, address, first_port);
    return nullptr;
  }
  made.channel_made = true;
  // The address decides the family of the listening socket, so it is read before the socket is
  // made; an address that reads as neither family tries no port.
  listen_address where;
  err = read_listen_address(address, &where);
  if (err) {
    fail_init(server, loop, made, err, address, first_port);
    return nullptr;
  }
  const int32_t family = where.ipv6 ? AF_INET6 : AF_INET;
  err = uv_client_tcp_init(loop, &server->listener, family);
  if (err) {
    fail_init(server, loop, made, err, address, first_port, where.ipv6);
    return nullptr;
  }
  made.listener_made = true;

  // Ports are tried in increasing order, each once, never past last_port (only first_port when the
  // range is reversed) and never past 65535.  Flags 0: an IPv6 listener also takes IPv4 peers
  // (IPV6_V6ONLY off) where the system allows it, so "::" listens on both families.
  unsigned port = first_port;
  for (;;) {
    set_listen_port(&where, port);
    err = uv_tcp_bind(&server->listener, reinterpret_cast<const sockaddr*>(&where.addr), 0);
    if (!err) err = uv_listen(reinterpret_cast<uv_stream_t*>(&server->listener), backlog, _on_connection);
    if (!err) {
      // Accepted connections inherit the listening socket's TCP options: set once here, what
      // every connection would otherwise set for itself on accept (keep-alive, probes as the
      // event library sets them, no Nagle delay) costs no system call per connection.
      server->accepted_configured = platform_listener_tcp_options(&server->listener);
      http_log_internal(2, "init server success %s %d", address, static_cast<int>(port));
      *out_port = static_cast<uint16_t>(port);
      return server;
    }
    if (port >= last_port) break;
    release_listener(server);
    made.listener_made = false;
    ++port;
    err = uv_client_tcp_init(loop, &server->listener, family);
    if (err) break;
    made.listener_made = true;
  }
  fail_init(server, loop, made, err, address, port, where.ipv6);
  return nullptr;
}

extern "C" PORTICO_API int32_t http_server_run(http_server* server, http_request_cb on_request) {
  if (!server) return -1;
  // A write to a peer that has gone raises SIGPIPE, whose default action would end the host.
  platform_sigpipe_state pipe_state;
  platform_sigpipe_block(&pipe_state);

  server->on_request = on_request;

  // A stop asked for before the run is carried out by loop 0 alone: no other loop is made only
  // to be stopped again.
  if (server->loops_wanted > 1 && !call_channel_refusing_host(&server->calls)) {
    make_shards(server, server->loops_wanted);
    if (server->first) start_shards(server);
  }

  int32_t result = run_shard(server);
  if (server->first) end_other_shards(server);
  end_shard(server);

  platform_sigpipe_restore(&pipe_state);
  return result;
}

extern "C" PORTICO_API void http_server_stop(http_server* server) {
  if (!server) return;
  // A stopped server takes no more of the host's calls, also before its stop has run (a stop
  // asked for before http_server_run, or while a callback is on the stack).
  server = home_shard(server);
  call_channel_refuse_host(&server->calls);
  if (is_loop_thread(server)) {
    _async_http_server_stop(server);
  } else {
    call_channel_post(&server->calls, _async_http_server_stop, server);
  }
}

extern "C" PORTICO_API int32_t http_async_call(http_server* server, http_async_fn fn, void* arg) {
  if (!server || !fn) {
    http_log_internal(0, "http_async_call, null %s", server ? "fn" : "server");
    return -1;
  }
  // Several loops: the host's calls run on loop 0.
  return call_channel_post_host(&home_shard(server)->calls, fn, arg);
}
