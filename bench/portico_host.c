/*
 * bench-portico: the benchmark endpoints served with portico, the way a host would write them.
 *
 *   bench-portico PORT ROOT [CERT KEY]
 *
 * GET /hello        200, "Hello, world!" streamed as one piece after the head
 * GET /empty        status response (Content-Length 0)
 * GET /file/<name>  the file ROOT/<name>
 * GET /stream/fixed    1 MiB handed as 16 pieces of 64 KiB after the head, Content-Length known
 * GET /stream/chunked  the same pieces with the length unknown (each piece one chunk)
 *
 * With CERT and KEY (PEM files) the server speaks HTTPS.  Environment: BENCH_FILE_CHUNK sets the
 * file read size of every connection (HTTP_OPT_FILE_CHUNK_SIZE), BENCH_LOG_LEVEL the log threshold,
 * PORTICO_BENCH_LOOPS the event loops and PORTICO_BENCH_HTTP2 the HTTP/2 bits (HTTP_OPT_HTTP2: 1
 * offers h2 by ALPN, 2 takes prior knowledge).  Connections are kept alive unless the request asks
 * for close.  SIGINT or SIGTERM stops the server.  Log lines go to standard error,
 * bounded, so that a benchmark's closing storm of resets does not become a disk benchmark.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <portico.h>

#include "host_common.h"

#define KEEPALIVE_MS 60000
#define LOG_LINES_SHOWN 20

static http_server* g_server;
static const char* g_root;
static char g_hello_text[] = "Hello, world!";
static uv_buf_t g_hello;
static atomic_int g_log_lines;
static uint32_t g_file_chunk; /* BENCH_FILE_CHUNK: file read size; 0 keeps the library's default */

#define STREAM_PIECE 65536
#define STREAM_PIECES 16
static char g_stream_piece[STREAM_PIECE];
static char g_nothing;

static void on_log(int32_t level, const char* msg) {
  if (atomic_fetch_add(&g_log_lines, 1) < LOG_LINES_SHOWN) fprintf(stderr, "portico[%d] %s\n", level, msg);
}

/* The request's Connection header is honoured the way clients expect of any server: "close" in
 * any case, or HTTP/1.0 without keep-alive. */
static int wants_close(const http_request* req) {
  if (req->connection == 2) return 1;
  if (req->http_major == 1 && req->http_minor == 0 && req->connection != 1) return 1;
  return host_connection_header_close(req->raw_headers) == 1;
}

static int on_hello_continue(http_request* req) {
  http_continue_write_buf(g_server, req->id, &g_hello);
  return 0;
}

/* user_data counts the pieces handed so far; after the last, a stream of unknown length gets the
 * empty piece that ends it. */
static int on_stream_continue(http_request* req) {
  uintptr_t handed = (uintptr_t)req->user_data;
  uv_buf_t piece = handed < STREAM_PIECES ? http_buf(g_stream_piece, STREAM_PIECE) : http_buf(&g_nothing, 0);
  req->user_data = (void*)(handed + 1);
  http_continue_write_buf(g_server, req->id, &piece);
  return 0;
}

static int on_request(http_request* req) {
  int close = wants_close(req);
  int32_t ms = close ? 0 : KEEPALIVE_MS;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &ms, 4);
  if (g_file_chunk) http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_FILE_CHUNK_SIZE, &g_file_chunk, 4);

  const char* url = req->url ? req->url : "";
  char path[4096];
  if (strcmp(url, "/hello") == 0) {
    http_response* rsp = http_create_response(g_server, req->id);
    rsp->status_code = 200;
    rsp->reason = "OK";
    rsp->content_type = "text/plain";
    rsp->content_length = (int64_t)g_hello.len;
    rsp->connection = close ? 2 : 0;
    http_start_write_response(g_server, req->id, rsp, on_hello_continue, NULL, NULL);
  } else if (strcmp(url, "/stream/fixed") == 0 || strcmp(url, "/stream/chunked") == 0) {
    http_response* rsp = http_create_response(g_server, req->id);
    rsp->status_code = 200;
    rsp->reason = "OK";
    rsp->content_type = "application/octet-stream";
    rsp->content_length = url[8] == 'f' ? (int64_t)STREAM_PIECE * STREAM_PIECES : -1;
    rsp->connection = close ? 2 : 0;
    http_start_write_response(g_server, req->id, rsp, on_stream_continue, NULL, (void*)0);
  } else if (strcmp(url, "/empty") == 0) {
    http_response_status(g_server, req->id, 200, "OK", NULL, NULL, NULL);
  } else if (strncmp(url, "/file/", 6) == 0 && host_file_path(path, sizeof path, g_root, url + 6)) {
    http_file_send_start(g_server, req->id, path, NULL, NULL);
  } else {
    http_response_status(g_server, req->id, 404, "Not Found", NULL, NULL, NULL);
  }
  return 0;
}

/* Signals are taken on a thread of their own: http_server_stop is not async-signal-safe. */
static void* signal_thread(void* arg) {
  sigset_t* set = arg;
  siginfo_t info;
  while (sigwaitinfo(set, &info) < 0) {
  }
  host_report_signal("portico host", &info);
  http_server_stop(g_server);
  return NULL;
}

int main(int argc, char** argv) {
  if (!host_args_ok(argc, argv)) return 2;
  uint16_t port = (uint16_t)atoi(argv[1]);
  g_root = argv[2];
  g_hello = uv_buf_init(g_hello_text, (unsigned)strlen(g_hello_text));
  memset(g_stream_piece, 's', sizeof g_stream_piece);
  if (getenv("BENCH_FILE_CHUNK")) g_file_chunk = (uint32_t)strtoul(getenv("BENCH_FILE_CHUNK"), NULL, 10);
  http_log_level(atoi(getenv("BENCH_LOG_LEVEL") ? getenv("BENCH_LOG_LEVEL") : "1"));
  http_hook_log(on_log);

  uint16_t bound = 0;
  if (argc == 5) {
    int32_t cert_len = 0, key_len = 0;
    char* cert = host_read_file(argv[3], &cert_len);
    char* key = host_read_file(argv[4], &key_len);
    if (!cert || !key) {
      fprintf(stderr, "cannot read %s or %s\n", argv[3], argv[4]);
      return 1;
    }
    g_server = https_server_init("127.0.0.1", port, port, 1024, cert, cert_len, key, key_len, &bound);
    free(cert);
    free(key);
  } else {
    g_server = http_server_init("127.0.0.1", port, port, 1024, &bound);
  }
  if (!g_server) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", port);
    return 1;
  }
  /* PORTICO_BENCH_LOOPS: event loops of the server (the multi-core rows); unset or 1: one. */
  if (getenv("PORTICO_BENCH_LOOPS")) {
    uint32_t loops = (uint32_t)strtoul(getenv("PORTICO_BENCH_LOOPS"), NULL, 10);
    if (http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_LOOPS, &loops, sizeof loops) != 0) return 1;
  }

  /* PORTICO_BENCH_HTTP2: HTTP_OPT_HTTP2 bits for the HTTP/2 rows; unset or 0: HTTP/1.x only. */
  uint32_t h2_bits = getenv("PORTICO_BENCH_HTTP2") ? (uint32_t)strtoul(getenv("PORTICO_BENCH_HTTP2"), NULL, 10) : 0;
  if (h2_bits) {
    if (http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_HTTP2, &h2_bits, sizeof h2_bits) != 0) return 1;
  }

  static sigset_t set;
  host_block_stop_signals(&set);
  pthread_t sig_thread;
  pthread_create(&sig_thread, NULL, signal_thread, &set);

  printf("listening on %u\n", bound);
  fflush(stdout);
  http_server_run(g_server, on_request);
  int lines = atomic_load(&g_log_lines);
  if (lines > LOG_LINES_SHOWN) fprintf(stderr, "portico: %d more log lines\n", lines - LOG_LINES_SHOWN);
  return 0;
}
