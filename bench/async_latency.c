/*
 * bench-async-latency: how long a call queued with http_async_call waits for the loop thread,
 * first on an idle HTTPS server, then while clients keep opening TLS connections.
 *
 *   bench-async-latency PORT CERT KEY IDLE_MS STORM_MS
 *
 * Prints "listening on PORT", samples the idle server for IDLE_MS (one call per millisecond),
 * prints "storm: start clients", waits (at most 60 s) for the first request, samples for
 * STORM_MS, prints one result line per phase and stops.  The clients are not part of this
 * program: scripts/bench.sh runs bench-handshake-clients against GET /hello, 64 threads that
 * each make one full TLS handshake after the other.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <portico.h>

#include "host_common.h"

typedef struct sample {
  uint64_t queued_ns;
  _Atomic uint64_t ran_ns;
} sample;

static http_server* g_server;
static atomic_int g_requests;
static char g_hello_text[] = "Hello, world!";
static uv_buf_t g_hello;

static void on_log(int32_t level, const char* msg) {
  if (level == 0) fprintf(stderr, "portico[0] %s\n", msg);
}

static int wants_close(const http_request* req) {
  int header = host_connection_header_close(req->raw_headers);
  return header >= 0 ? header : req->connection == 2;
}

static int on_hello_continue(http_request* req) {
  http_continue_write_buf(g_server, req->id, &g_hello);
  return 0;
}

static int on_request(http_request* req) {
  atomic_fetch_add(&g_requests, 1);
  int close = wants_close(req);
  int32_t ms = close ? 0 : 60000;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &ms, 4);
  http_response* rsp = http_create_response(g_server, req->id);
  rsp->status_code = 200;
  rsp->reason = "OK";
  rsp->content_type = "text/plain";
  rsp->content_length = (int64_t)g_hello.len;
  rsp->connection = close ? 2 : 0;
  http_start_write_response(g_server, req->id, rsp, on_hello_continue, NULL, NULL);
  return 0;
}

static void on_queued_call(void* arg) { atomic_store(&((sample*)arg)->ran_ns, uv_hrtime()); }

static void* loop_thread(void* arg) {
  (void)arg;
  http_server_run(g_server, on_request);
  return NULL;
}

static void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, NULL);
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

/* Queues one call per millisecond for ms milliseconds and prints the delays' distribution. */
static void measure(const char* phase, int ms) {
  sample* s = calloc((size_t)ms, sizeof *s);
  int queued = 0;
  int requests_before = atomic_load(&g_requests);
  uint64_t start = uv_hrtime();
  for (int i = 0; i < ms; i++) {
    s[i].queued_ns = uv_hrtime();
    if (http_async_call(g_server, on_queued_call, &s[i]) != 0) break;
    queued++;
    sleep_us(1000);
  }
  uint64_t elapsed = uv_hrtime() - start;
  int requests = atomic_load(&g_requests) - requests_before;
  /* Let the last calls run before reading them; a call still unrun after a second counts as lost. */
  for (int wait = 0; wait < 1000 && queued > 0 && atomic_load(&s[queued - 1].ran_ns) == 0; wait++) sleep_us(1000);
  uint64_t* d = calloc((size_t)ms + 1, sizeof *d);
  int n = 0, lost = 0;
  for (int i = 0; i < queued; i++) {
    uint64_t ran = atomic_load(&s[i].ran_ns);
    if (ran == 0)
      lost++;
    else
      d[n++] = ran - s[i].queued_ns;
  }
  qsort(d, (size_t)n, sizeof *d, cmp_u64);
  if (n > 0) {
    printf("async-latency %s samples=%d lost=%d p50_us=%.1f p99_us=%.1f max_us=%.1f requests_per_s=%.0f\n", phase,
           n, lost, d[n / 2] / 1e3, d[(size_t)((n - 1) * 0.99)] / 1e3, d[n - 1] / 1e3, requests / (elapsed / 1e9));
  } else {
    printf("async-latency %s samples=0 lost=%d\n", phase, lost);
  }
  fflush(stdout);
  free(d);
  free(s);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT CERT KEY IDLE_MS STORM_MS\n", argv[0]);
    return 2;
  }
  uint16_t port = (uint16_t)atoi(argv[1]);
  int idle_ms = atoi(argv[4]), storm_ms = atoi(argv[5]);
  g_hello = uv_buf_init(g_hello_text, (unsigned)strlen(g_hello_text));
  http_log_level(0);
  http_hook_log(on_log);

  int32_t cert_len = 0, key_len = 0;
  char* cert = host_read_file(argv[2], &cert_len);
  char* key = host_read_file(argv[3], &key_len);
  if (!cert || !key) {
    fprintf(stderr, "cannot read %s or %s\n", argv[2], argv[3]);
    return 1;
  }
  uint16_t bound = 0;
  g_server = https_server_init("127.0.0.1", port, port, 1024, cert, cert_len, key, key_len, &bound);
  free(cert);
  free(key);
  if (!g_server) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  pthread_t loop;
  pthread_create(&loop, NULL, loop_thread, NULL);
  printf("listening on %u\n", bound);
  fflush(stdout);

  measure("idle", idle_ms);
  printf("storm: start clients\n");
  fflush(stdout);
  for (int i = 0; i < 60000 && atomic_load(&g_requests) == 0; i++) sleep_us(1000);
  if (atomic_load(&g_requests) == 0) {
    fprintf(stderr, "no client came\n");
  } else {
    sleep_us(200000); /* let every client reach its reconnect loop */
    measure("tls-storm", storm_ms);
  }
  http_server_stop(g_server);
  pthread_join(loop, NULL);
  return 0;
}
