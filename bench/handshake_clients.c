/*
 * bench-handshake-clients: full TLS handshakes per second.  wrk keeps each connection slot's
 * last session and offers it when it reconnects, so most of its "new connections" are
 * resumptions; this client never offers a session, so every connection costs the server a full
 * handshake (certificate signature and key exchange).
 *
 *   bench-handshake-clients PORT THREADS SECONDS
 *
 * Each thread loops for SECONDS: connect, handshake, GET /hello with "Connection: close", read
 * the answer, close.  Prints one line in the format of bench/wrk_report.lua.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#define MAX_SAMPLES 1000000

static SSL_CTX* g_ctx;
static struct sockaddr_in g_addr;
static uint64_t g_end_ns;
static uint64_t* g_latency_ns;
static long g_samples;
static long g_errors;
static long g_bytes;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* One connection: 0 and the bytes read, or -1. */
static long one_request(void) {
  static const char request[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  long got = -1;
  SSL* ssl = NULL;
  if (connect(fd, (struct sockaddr*)&g_addr, sizeof g_addr) == 0) {
    ssl = SSL_new(g_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request, (int)sizeof request - 1) > 0) {
      char buf[4096];
      int n, ok = 0;
      got = 0;
      /* The server closes after the answer (no closure alert), which ends the loop. */
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        if (got == 0) ok = n >= 12 && strncmp(buf, "HTTP/1.1 200", 12) == 0;
        got += n;
      }
      if (!ok) got = -1;
    }
  }
  if (ssl) SSL_free(ssl);
  close(fd);
  return got;
}

static void* client_thread(void* arg) {
  (void)arg;
  while (now_ns() < g_end_ns) {
    uint64_t start = now_ns();
    long got = one_request();
    uint64_t took = now_ns() - start;
    pthread_mutex_lock(&g_lock);
    if (got < 0) {
      g_errors++;
    } else {
      if (g_samples < MAX_SAMPLES) g_latency_ns[g_samples] = took;
      g_samples++;
      g_bytes += got;
    }
    pthread_mutex_unlock(&g_lock);
  }
  return NULL;
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT THREADS SECONDS\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  g_ctx = SSL_CTX_new(TLS_client_method());
  /* Nothing is kept for a later connection: no session cache, no tickets offered. */
  SSL_CTX_set_session_cache_mode(g_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(g_ctx, SSL_OP_NO_TICKET);
  memset(&g_addr, 0, sizeof g_addr);
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons((uint16_t)atoi(argv[1]));
  g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_latency_ns = calloc(MAX_SAMPLES, sizeof *g_latency_ns);

  uint64_t start = now_ns();
  g_end_ns = start + (uint64_t)(seconds * 1e9);
  pthread_t* t = calloc((size_t)threads, sizeof *t);
  for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, client_thread, NULL);
  for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
  uint64_t elapsed = now_ns() - start;

  long n = g_samples < MAX_SAMPLES ? g_samples : MAX_SAMPLES;
  qsort(g_latency_ns, (size_t)n, sizeof *g_latency_ns, cmp_u64);
  double p50 = n ? g_latency_ns[n / 2] / 1e3 : 0, p99 = n ? g_latency_ns[(size_t)((n - 1) * 0.99)] / 1e3 : 0;
  printf("RESULT requests=%ld bytes=%ld duration_us=%llu p50_us=%.1f p99_us=%.1f errors=%ld status_errors=0\n",
         g_samples, g_bytes, (unsigned long long)(elapsed / 1000), p50, p99, g_errors);
  free(t);
  free(g_latency_ns);
  SSL_CTX_free(g_ctx);
  return 0;
}
