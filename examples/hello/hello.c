/*
 * hello: a small portico host in plain C for Windows and POSIX alike.  GET / answers a greeting
 * (to the name in an X-Name header when the request has one), GET /quit stops the server, other
 * paths get 404 and other methods 405.  The loop runs on the main thread, so every callback runs
 * there; nothing of libuv is called, only portico.h and its inline helpers.
 * Usage: hello [FIRST_PORT [LAST_PORT]]   (default 8080 8089; the URL it got is printed)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <portico.h>

static http_server* server;

/* What one response needs until its on_response_end: the body and the piece that lends it. */
typedef struct answer {
  char text[128];
  uv_buf_t piece;
} answer;

static int on_continue(http_request* req) { /* the library asks for the next piece */
  answer* a = (answer*)req->user_data;
  a->piece = http_buf(a->text, strlen(a->text));
  http_continue_write_buf(server, req->id, &a->piece); /* stays valid until on_response_end */
  return 0;
}

static int on_end(http_request* req, int result) { /* once per started answer */
  free(req->user_data);
  (void)result;
  return 0;
}

static int on_quit_end(http_request* req, int result) {
  (void)req;
  (void)result;
  http_server_stop(server); /* http_server_run returns once the loop has wound down */
  return 0;
}

static void greet(http_request* req) {
  size_t name_len = 0;
  const char* name = http_request_header(req, "X-Name", &name_len);
  answer* a = (answer*)calloc(1, sizeof(*a));
  http_response* rsp = http_create_response(server, req->id);
  if (a == NULL || rsp == NULL) {
    free(a);
    free(rsp);
    http_response_status(server, req->id, 500, "Internal Server Error", NULL, NULL, NULL);
    return;
  }
  if (name == NULL || name_len == 0 || name_len > 64)
    strcpy(a->text, "hello from portico\n");
  else
    sprintf(a->text, "hello, %.*s\n", (int)name_len, name);
  rsp->status_code = 200;
  rsp->reason = "OK";
  rsp->content_type = "text/plain; charset=utf-8";
  rsp->content_length = (int64_t)strlen(a->text);
  /* 0: the library owns rsp and calls on_end once; otherwise nothing was taken. */
  if (http_start_write_response(server, req->id, rsp, on_continue, on_end, a) != 0) {
    free(rsp);
    free(a);
  }
}

static int on_request(http_request* req) {
  int32_t keepalive_ms = 5000; /* default 0: close after every response */
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &keepalive_ms, sizeof(keepalive_ms));
  if (req->method != HTTP_METHOD_GET && req->method != HTTP_METHOD_HEAD)
    http_response_status(server, req->id, 405, "Method Not Allowed", NULL, NULL, NULL);
  else if (strcmp(req->url, "/") == 0)
    greet(req);
  else if (strcmp(req->url, "/quit") == 0)
    http_response_status(server, req->id, 200, "OK", NULL, on_quit_end, NULL);
  else
    http_response_status(server, req->id, 404, "Not Found", NULL, NULL, NULL);
  return 0; /* 0: the request is ours to answer */
}

int main(int argc, char** argv) {
  int first = argc > 1 ? atoi(argv[1]) : 8080;
  int last = argc > 2 ? atoi(argv[2]) : (argc > 1 ? first : 8089);
  uint16_t port = 0;
  if (first <= 0 || first > 65535 || last < first || last > 65535) {
    fprintf(stderr, "usage: hello [FIRST_PORT [LAST_PORT]]\n");
    return 2;
  }
  http_log_level(1); /* errors and warnings; 3, the initial threshold, traces every connection */
  server = http_server_init("127.0.0.1", (uint16_t)first, (uint16_t)last, 128, &port);
  if (server == NULL) return 1;
  printf("http://127.0.0.1:%u/\n", (unsigned)port);
  fflush(stdout);
  http_server_run(server, on_request); /* frees the server when it returns */
  printf("stopped\n");
  return 0;
}
