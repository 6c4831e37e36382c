/*
 * portico-body-host: a host that reads request bodies, for attacks on body reception
 * (scripts/slow-clients.sh).  Not part of the suite.
 *
 *   portico-body-host PORT
 *
 * A request with a body has it read and dropped, then gets 200; any other request gets 200 with
 * no body.  The server runs with the limits portico-serve uses by default.  SIGINT or SIGTERM
 * stops it.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <portico.h>

static http_server* g_server;

static int on_data(http_request* req, uv_buf_t* piece) {
  (void)req;
  (void)piece;
  return 0;
}

/* Non-zero: the library answers 200 (or 500 when the body did not arrive whole). */
static int32_t on_end(http_request* req, int32_t status) {
  (void)req;
  (void)status;
  return 1;
}

static int on_request(http_request* req) {
  int32_t keepalive = 5000;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &keepalive, 4);
  if (req->method == 3 || req->method == 4) { /* POST, PUT */
    http_start_recv_buf(g_server, req->id, on_data, on_end, NULL);
  } else {
    http_response_status(g_server, req->id, 200, "OK", NULL, NULL, NULL);
  }
  return 0;
}

static void* signal_thread(void* arg) {
  int sig = 0;
  sigwait(arg, &sig);
  http_server_stop(g_server);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: portico-body-host PORT\n");
    return 2;
  }
  uint16_t port = (uint16_t)atoi(argv[1]);
  http_log_level(0);
  uint16_t bound = 0;
  g_server = http_server_init("127.0.0.1", port, port, 511, &bound);
  if (!g_server) return 1;
  struct rlimit limit;
  uint32_t cap = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 128 && limit.rlim_cur != RLIM_INFINITY
                     ? (uint32_t)((limit.rlim_cur - 64) / 2)
                     : 0;
  const uint32_t values[][2] = {{HTTP_OPT_HEAD_TIMEOUT_MS, 10000},
                                {HTTP_OPT_BODY_TIMEOUT_MS, 30000},
                                {HTTP_OPT_SEND_TIMEOUT_MS, 30000},
                                {HTTP_OPT_MAX_CLIENTS, cap},
                                {HTTP_OPT_MAX_HEAD_BYTES, 32768}};
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
    uint32_t v = values[i][1];
    http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, (int32_t)values[i][0], &v, 4);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, signal_thread, &set);
  printf("portico-body-host on 127.0.0.1:%u, %u clients at most\n", (unsigned)port, (unsigned)cap);
  fflush(stdout);
  int32_t r = http_server_run(g_server, on_request);
  pthread_join(thread, NULL);
  return r == 0 ? 0 : 1;
}
