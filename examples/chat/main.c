/*
 * portico-chat: a chat room in the browser, over WebSocket and server-sent events.
 *
 * main parses the command line, creates the server (binding is where it fails, so a failure is
 * reported before anything runs), starts the loop thread, and then waits for SIGINT/SIGTERM with
 * sigtimedwait.  Signals are blocked in every thread, so no handler runs and the library is only
 * called from ordinary thread context.  Between signals main asks the loop to run chat_tick,
 * about four times a second: the room has no timers of its own.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <arpa/inet.h>

#include "chat.h"

#ifndef PORTICO_CHAT_VERSION
#define PORTICO_CHAT_VERSION "dev"
#endif

#define EXIT_USAGE 2
#define LISTEN_BACKLOG 511
/* Descriptors kept out of the connection cap: the listener, the log, the loop's own. */
#define FD_MARGIN 32
/* A received message larger than this closes the WebSocket with 1009. */
#define MAX_MESSAGE_BYTES ((uint64_t)1 << 20)

static const char usage_text[] = "usage: portico-chat [--addr ADDR] [--port P|P1-P2] [-q]\n";

static void print_help(void) {
  printf("%s", usage_text);
  printf(
      "\n"
      "A chat room: the page at / connects to the WebSocket at /ws; a text message is sent\n"
      "to every connected client and to every reader of the event stream at /events, a\n"
      "binary message goes back to its sender only.  Messages of more than 1 MiB are refused\n"
      "(close code 1009).\n"
      "\n"
      "  --addr ADDR       address to listen on (default 127.0.0.1; 0.0.0.0 for all)\n"
      "  --port P|P1-P2    port, or a range whose first free port is used (default 8080-8089)\n"
      "  -q, --quiet       no access log, library errors only\n"
      "  -h, --help        this text\n"
      "  --version         the version\n"
      "\n"
      "Each request writes one access-log line to stdout (peer, request line, status), and\n"
      "each WebSocket one more when it closes (the close codes received and sent).\n"
      "SIGINT or SIGTERM stops the server; the exit status is 0.\n");
}

static void usage_error(const char* fmt, const char* arg) {
  if (fmt != NULL) {
    fprintf(stderr, "portico-chat: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
  }
  fprintf(stderr, "%sTry 'portico-chat --help'.\n", usage_text);
  exit(EXIT_USAGE);
}

static int parse_port(const char* s, long* out) {
  char* end = NULL;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (s[0] == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 65535) return -1;
  *out = v;
  return 0;
}

/* "P" or "P1-P2" with 1 <= P1 <= P2 <= 65535. */
static int parse_ports(const char* s, uint16_t* first, uint16_t* last) {
  char buf[32];
  if (strlen(s) >= sizeof(buf)) return -1;
  strcpy(buf, s);
  char* dash = strchr(buf, '-');
  long a, b;
  if (dash != NULL) *dash = '\0';
  if (parse_port(buf, &a) != 0) return -1;
  b = a;
  if (dash != NULL && parse_port(dash + 1, &b) != 0) return -1;
  if (b < a) return -1;
  *first = (uint16_t)a;
  *last = (uint16_t)b;
  return 0;
}

static int32_t log_threshold = 1;

/* A peer that ends its connection is the normal end of a chat, also when it is noticed by a
 * write (an event or a message for a reader that has left): debug, not an error.  These are the
 * library's lines for a connection's failed read or write, whatever the code; their levels are
 * part of its interface (a failed receive or response write is an error, a failed transport
 * write a warning), the same as for faults that matter, so a threshold cannot pick them out and
 * this one place, which every line passes through, matches their fixed texts instead. */
static void log_hook(int32_t level, const char* msg) {
  static const char* const peer_ended[] = {
      "_on_recv_result, result=", "_tcp_send_result, fail, status=", "write buf err ", "tcp_send, uv_write fail"};
  for (size_t i = 0; i < sizeof(peer_ended) / sizeof(peer_ended[0]); i++)
    if (strncmp(msg, peer_ended[i], strlen(peer_ended[i])) == 0) level = 3;
  if (level > log_threshold) return;
  flockfile(stderr);
  fprintf(stderr, "portico[%d] %s\n", (int)level, msg);
  funlockfile(stderr);
}

static http_server* server;
static int run_ended; /* atomic: the loop thread's run returned */

static void* loop_thread(void* arg) {
  (void)arg;
  http_server_run(server, chat_on_request); /* frees the server */
  __atomic_store_n(&run_ended, 1, __ATOMIC_RELEASE);
  return NULL;
}

static uint32_t max_clients(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  if (limit.rlim_cur <= 2 * FD_MARGIN) return 16;
  uint64_t n = (uint64_t)limit.rlim_cur - FD_MARGIN;
  return n > INT32_MAX ? INT32_MAX : (uint32_t)n;
}

static void set_limits(void) {
  /* A chat connection is silent for long stretches by nature: no body time-out, which would end
   * an idle WebSocket; a peer that stops reading is still cut by the send time-out. */
  const struct {
    int32_t option;
    uint32_t value;
  } limits[] = {{HTTP_OPT_HEAD_TIMEOUT_MS, 10000},
                {HTTP_OPT_SEND_TIMEOUT_MS, 30000},
                {HTTP_OPT_MAX_HEAD_BYTES, 16384},
                {HTTP_OPT_MAX_CLIENTS, max_clients()},
                {HTTP_OPT_DATE, 1}};
  for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
    uint32_t value = limits[i].value;
    http_set_opt(HTTP_OPT_LEVEL_SERVER, server, limits[i].option, &value, sizeof(value));
  }
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char* addr = "127.0.0.1";
  uint16_t port_first = 8080, port_last = 8089;
  int quiet = 0;
  enum { OPT_ADDR = 256, OPT_PORT, OPT_VERSION };
  static const struct option longs[] = {
      {"addr", required_argument, NULL, OPT_ADDR}, {"port", required_argument, NULL, OPT_PORT},
      {"quiet", no_argument, NULL, 'q'},           {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, OPT_VERSION}, {NULL, 0, NULL, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "qh", longs, NULL)) != -1) {
    switch (c) {
      case OPT_ADDR: addr = optarg; break;
      case OPT_PORT:
        if (parse_ports(optarg, &port_first, &port_last) != 0) usage_error("bad --port '%s'", optarg);
        break;
      case 'q': quiet = 1; break;
      case 'h': print_help(); return 0;
      case OPT_VERSION: printf("portico-chat %s\n", PORTICO_CHAT_VERSION); return 0;
      default: usage_error(NULL, NULL); /* getopt_long has said what was wrong */
    }
  }
  if (optind < argc) usage_error("unexpected argument '%s'", argv[optind]);
  unsigned char ip[sizeof(struct in6_addr)];
  int v6 = inet_pton(AF_INET6, addr, ip) == 1;
  if (!v6 && inet_pton(AF_INET, addr, ip) != 1) usage_error("--addr needs an IP address, not '%s'", addr);

  log_threshold = quiet ? 0 : 1;
  http_log_level(log_threshold);
  http_hook_log(log_hook);

  /* Blocked before any thread exists, so every thread (the library's too) inherits the mask. */
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);

  uint16_t port = 0;
  server = http_server_init(addr, port_first, port_last, LISTEN_BACKLOG, &port);
  if (server == NULL) {
    fprintf(stderr, "portico-chat: cannot listen on %s, ports %u-%u\n", addr, port_first, port_last);
    return 1;
  }
  set_limits();
  chat_config config = {.access_log = !quiet, .max_message = MAX_MESSAGE_BYTES};
  chat_init(server, &config);

  printf("portico-chat %s\n", PORTICO_CHAT_VERSION);
  printf(v6 ? "  http://[%s]:%u/\n" : "  http://%s:%u/\n", addr, port);
  printf("Press Ctrl-C to stop.\n");

  pthread_t thread;
  if (pthread_create(&thread, NULL, loop_thread, NULL) != 0) {
    fprintf(stderr, "portico-chat: cannot start a thread\n");
    http_server_stop(server);
    http_server_run(server, NULL);
    return 1;
  }
  int exit_code = 0;
  const struct timespec tick = {0, 250 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&stop, NULL, &tick);
    if (sig > 0) break;
    if (__atomic_load_n(&run_ended, __ATOMIC_ACQUIRE)) {
      fprintf(stderr, "portico-chat: the server stopped unexpectedly\n");
      exit_code = 1;
      break;
    }
    /* Refused only once the server is stopping; the next turn notices that. */
    http_async_call(server, chat_tick, NULL);
  }
  /* Only this thread stops the server, so one whose run has not ended is still alive. */
  if (!__atomic_load_n(&run_ended, __ATOMIC_ACQUIRE)) http_server_stop(server);
  pthread_join(thread, NULL);
  chat_shutdown();
  return exit_code;
}
