/*
 * bench-evhttp: the benchmark endpoints served with libevent's evhttp on one event base.
 *
 *   bench-evhttp PORT ROOT [CERT KEY]
 *
 * Same endpoints as bench-portico.  Files go out through evbuffer_add_file (sendfile where the
 * connection is plain).  With CERT and KEY the connections are OpenSSL bufferevents.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "host_common.h"

static const char* g_root;
static struct event_base* g_base;
static const char k_hello[] = "Hello, world!";

static void send_file(struct evhttp_request* req, const char* name) {
  char path[4096];
  if (!host_file_path(path, sizeof path, g_root, name)) {
    evhttp_send_error(req, 404, "Not Found");
    return;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    evhttp_send_error(req, 404, "Not Found");
    return;
  }
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "application/octet-stream");
  /* The buffer takes the descriptor over. */
  evbuffer_add_file(evhttp_request_get_output_buffer(req), fd, 0, st.st_size);
  evhttp_send_reply(req, 200, "OK", NULL);
}

/* evhttp leaves Nagle's algorithm on.  A file's head and its sendfile body, or the two TLS records
 * of head and body, then leave as two writes, and the second waits for the client's delayed
 * acknowledgement (about 40 ms a response).  Any user who measured would switch it off, so it is
 * switched off once per connection; the close callback forgets the descriptor before it closes. */
static unsigned char g_nodelay_done[65536];

static void on_connection_closed(struct evhttp_connection* conn, void* arg) {
  (void)conn;
  g_nodelay_done[(uintptr_t)arg] = 0;
}

static void set_nodelay_once(struct evhttp_request* req) {
  struct evhttp_connection* conn = evhttp_request_get_connection(req);
  struct bufferevent* bev = conn ? evhttp_connection_get_bufferevent(conn) : NULL;
  evutil_socket_t fd = bev ? bufferevent_getfd(bev) : -1;
  if (fd < 0 || fd >= (evutil_socket_t)sizeof g_nodelay_done || g_nodelay_done[fd]) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  g_nodelay_done[fd] = 1;
  evhttp_connection_set_closecb(conn, on_connection_closed, (void*)(uintptr_t)fd);
}

static void on_request(struct evhttp_request* req, void* arg) {
  (void)arg;
  set_nodelay_once(req);
  const char* path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(req));
  if (!path) path = "";
  if (strcmp(path, "/hello") == 0) {
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain");
    evbuffer_add_reference(evhttp_request_get_output_buffer(req), k_hello, sizeof k_hello - 1, NULL, NULL);
    evhttp_send_reply(req, 200, "OK", NULL);
  } else if (strcmp(path, "/empty") == 0) {
    evhttp_send_reply(req, 200, "OK", NULL);
  } else if (strncmp(path, "/file/", 6) == 0) {
    send_file(req, path + 6);
  } else {
    evhttp_send_error(req, 404, "Not Found");
  }
}

static struct bufferevent* make_tls_bev(struct event_base* base, void* arg) {
  SSL* ssl = SSL_new((SSL_CTX*)arg);
  return bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

/* Signals are taken by a thread of their own, which names the sender and wakes the loop through a
 * pipe: the event base itself is not shared between threads. */
static int g_stop_pipe[2];

static void* signal_thread(void* arg) {
  siginfo_t info;
  while (sigwaitinfo((sigset_t*)arg, &info) < 0) {
  }
  host_report_signal("evhttp host", &info);
  if (write(g_stop_pipe[1], "x", 1) < 0) _exit(1);
  return NULL;
}

static void on_stop(evutil_socket_t fd, short events, void* arg) {
  (void)fd;
  (void)events;
  (void)arg;
  event_base_loopbreak(g_base);
}

int main(int argc, char** argv) {
  if (!host_args_ok(argc, argv)) return 2;
  g_root = argv[2];
  signal(SIGPIPE, SIG_IGN);
  g_base = event_base_new();
  struct evhttp* http = evhttp_new(g_base);
  SSL_CTX* ctx = NULL;
  if (argc == 5) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    evhttp_set_bevcb(http, make_tls_bev, ctx);
  }
  evhttp_set_gencb(http, on_request, NULL);
  evhttp_set_timeout(http, 60);
  if (evhttp_bind_socket(http, "127.0.0.1", (ev_uint16_t)atoi(argv[1])) != 0) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  static sigset_t set;
  host_block_stop_signals(&set);
  if (pipe(g_stop_pipe) != 0) return 1;
  struct event* stop = event_new(g_base, g_stop_pipe[0], EV_READ, on_stop, NULL);
  event_add(stop, NULL);
  pthread_t sig_thread;
  pthread_create(&sig_thread, NULL, signal_thread, &set);
  printf("listening on %s\n", argv[1]);
  fflush(stdout);
  event_base_dispatch(g_base);
  event_free(stop);
  evhttp_free(http);
  if (ctx) SSL_CTX_free(ctx);
  event_base_free(g_base);
  return 0;
}
