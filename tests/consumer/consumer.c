/*
 * A minimal host built against an installed portico: it serves one request on 127.0.0.1 and
 * checks the answer through a plain socket.  Exits 0 when everything worked.
 * Usage: consumer FIRST_PORT LAST_PORT
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <portico.h>

static http_server* server;
static volatile int async_ran;
static volatile int end_result = -2;

static void on_loop(void* arg) {
  (void)arg;
  async_ran = 1;
}

static int on_end(http_request* req, int result) {
  (void)req;
  end_result = result;
  return 0;
}

static int on_request(http_request* req) {
  /* Called on the loop thread; the answer may come from any thread, here it is immediate.  The
   * installed header's inline lookup must find the probe header (in any case). */
  size_t len = 0;
  const char* probe = http_request_header(req, "x-probe", &len);
  int found = probe != NULL && len == 3 && memcmp(probe, "yes", 3) == 0 && req->method == HTTP_METHOD_GET;
  http_response_status(server, req->id, found ? 204 : 400, found ? "No Content" : "Bad Request", NULL, on_end,
                       NULL);
  return 0;
}

static void* run_loop(void* arg) {
  (void)arg;
  http_server_run(server, on_request);
  return NULL;
}

static int fail(const char* what) {
  fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: consumer FIRST_PORT LAST_PORT");
  uint16_t first = (uint16_t)atoi(argv[1]), last = (uint16_t)atoi(argv[2]);

  /* A pure function of the interface: format a head into a buffer of our own. */
  http_response* rsp = http_create_response(NULL, 1);
  rsp->http_major = 1;
  rsp->http_minor = 1;
  rsp->status_code = 200;
  rsp->reason = "OK";
  char head[256];
  uv_buf_t buf = http_buf(head, sizeof(head)); /* the header's own filler, no libuv call */
  int head_len = http_response_make(&buf, rsp);
  free(rsp);
  static const char expected_head[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  if (head_len != (int)strlen(expected_head) || memcmp(head, expected_head, (size_t)head_len) != 0)
    return fail("http_response_make gave an unexpected head");

  http_log_level(0);
  uint16_t port = 0;
  server = http_server_init("127.0.0.1", first, last, 16, &port);
  if (server == NULL || port == 0) return fail("http_server_init failed");
  if (http_async_call(server, on_loop, NULL) != 0) return fail("http_async_call refused");

  pthread_t loop;
  if (pthread_create(&loop, NULL, run_loop, NULL) != 0) return fail("pthread_create failed");

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = 0;
  char reply[512];
  size_t got = 0;
  if (connect(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
    rc = fail("connect failed");
  } else {
    static const char request[] = "GET / HTTP/1.1\r\nHost: consumer\r\nX-Probe: yes\r\n\r\n";
    if (write(fd, request, strlen(request)) != (ssize_t)strlen(request)) rc = fail("write failed");
    while (rc == 0 && got < sizeof(reply) - 1) {
      ssize_t n = read(fd, reply + got, sizeof(reply) - 1 - got);
      if (n <= 0) break; /* the connection closes after the answer */
      got += (size_t)n;
    }
    reply[got] = '\0';
  }
  close(fd);

  http_server_stop(server);
  pthread_join(loop, NULL); /* the server is freed by http_server_run */

  static const char expected[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  if (rc == 0 && strcmp(reply, expected) != 0) rc = fail("unexpected answer");
  if (rc == 0 && !async_ran) rc = fail("the queued call did not run");
  if (rc == 0 && end_result != 0) rc = fail("the end callback did not report 0");
  if (rc == 0) printf("consumer ok: served on port %u\n", port);
  return rc;
}
