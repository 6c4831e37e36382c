/*
 * The request handler of portico-serve and the answers it gives.
 *
 * Everything here runs on the loop thread of the server the request came in on: the handler
 * resolves the path (a few cheap system calls) and starts the answer at once, and the library
 * calls back on the same thread.  Each request carries a small context (its user_data) from the
 * handler to its end callback, which writes the access-log line and frees it.  The library's
 * rule for every answer: either the call returns 0 and the end callback follows exactly once,
 * or it returns -1 and no end callback follows (the exception, an id the loop thread no longer
 * knows, does not arise: answers are started for requests the library has just handed over,
 * in the handler or in the end callback of a file that could not be sent).  A refused answer
 * ends its context here, and its connection, which would wait for an answer otherwise.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file_server.h"
#include "platform.h"

#define METHOD_GET 1
#define METHOD_HEAD 2

/* The handler is given only the request, and with several loops it runs on several threads at
 * once: each server (one per scheme) has a handler of its own that knows it.  Set before the
 * server's loops start, read-only afterwards. */
static serve_server* served[2]; /* [0] http, [1] https */

typedef struct request_ctx {
  serve_server* srv;
  int32_t id;
  int head_only; /* HEAD: the library sends the head alone */
  int is_file;   /* answered by http_file_send_start */
  struct timespec start;
  char method[16];
  unsigned http_major, http_minor;
  char* target;  /* copy of the request target, for the log line */
  char* referer; /* Referer and User-Agent, for the combined log line (or null) */
  char* user_agent;
  time_t wall_start; /* wall-clock time the request came in, for the combined log */
  char peer[INET6_ADDRSTRLEN];
  int status;           /* status of the answer (for files: the library's, from its record) */
  int64_t expected_len; /* body length of that answer */
  char* body;           /* page of a streamed answer, owned */
  size_t body_len, body_sent;
  uv_buf_t piece;              /* must outlive the write it describes */
  char* location;              /* "Location: ..." of a redirect, owned */
  const char* headers[3];      /* extra header lines, null-terminated */
  http_response* own_response; /* a response built here: ours again when its start fails */
} request_ctx;

static const char* const method_names[] = {
    "DELETE",   "GET",   "HEAD",     "POST",     "PUT",       "CONNECT",     "OPTIONS", "TRACE",  "COPY",
    "LOCK",     "MKCOL", "MOVE",     "PROPFIND", "PROPPATCH", "SEARCH",      "UNLOCK",  "REPORT", "MKACTIVITY",
    "CHECKOUT", "MERGE", "M-SEARCH", "NOTIFY",   "SUBSCRIBE", "UNSUBSCRIBE", "PATCH",   "PURGE"};

static double elapsed_ms(const struct timespec* since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - since->tv_sec) * 1e3 + (double)(now.tv_nsec - since->tv_nsec) / 1e6;
}

/* The target as it may appear in a log line: printable ASCII, the rest as \xHH. */
static void log_safe(const char* in, char* out, size_t cap) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  for (const unsigned char* c = (const unsigned char*)(in ? in : ""); *c != '\0' && o + 5 < cap; c++) {
    if (*c >= 0x20 && *c < 0x7f && *c != '"' && *c != '\\') {
      out[o++] = (char)*c;
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = hex[*c >> 4];
      out[o++] = hex[*c & 15];
    }
  }
  out[o] = '\0';
}

static void free_ctx(request_ctx* ctx) {
  free(ctx->target);
  free(ctx->referer);
  free(ctx->user_agent);
  free(ctx->body);
  free(ctx->location);
  free(ctx);
}

static void answer_status(request_ctx* ctx, int status, const char* reason);

/* The end of every answer: one access-log line, then the context goes.  req is null for an
 * answer whose start was refused. */
static void finish(request_ctx* ctx, const http_request* req, int result) {
  int status = ctx->status;
  int64_t bytes = (int64_t)ctx->body_sent;
  int64_t due = ctx->expected_len;
  if (ctx->is_file && req != NULL && req->response != NULL) {
    status = req->response->status_code;
    bytes = req->response->sent_pos - req->response->range_start;
    due = req->response->content_length;
  }
  if (ctx->head_only) bytes = due = 0;
  /* A start that failed leaves the response record with its maker. */
  if (result < 0) free(ctx->own_response);
  if (ctx->srv->config->access_log) {
    const char* note = "";
    if (result < 0)
      note = " failed";
    else if (bytes < due)
      note = " incomplete";
    char target[512];
    log_safe(ctx->target, target, sizeof(target));
    flockfile(stdout);
    if (ctx->srv->config->log_combined) {
      /* peer - - [time] "request" status bytes "referer" "user-agent": what log analysers read. */
      static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      struct tm tm;
      gmtime_r(&ctx->wall_start, &tm);
      char referer[512], agent[512];
      log_safe(ctx->referer ? ctx->referer : "-", referer, sizeof(referer));
      log_safe(ctx->user_agent ? ctx->user_agent : "-", agent, sizeof(agent));
      char size[24] = "-";
      if (bytes > 0) snprintf(size, sizeof(size), "%" PRId64, bytes);
      printf("%s - - [%02d/%s/%04d:%02d:%02d:%02d +0000] \"%s %s HTTP/%u.%u\" %d %s \"%s\" \"%s\"\n", ctx->peer,
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ctx->method,
             target, ctx->http_major, ctx->http_minor, result < 0 ? 0 : status, size, referer, agent);
    } else {
      printf("%s \"%s %s HTTP/%u.%u\" %d %" PRId64 " %.1fms%s\n", ctx->peer, ctx->method, target, ctx->http_major,
             ctx->http_minor, result < 0 ? 0 : status, bytes, elapsed_ms(&ctx->start), note);
    }
    fflush(stdout);
    funlockfile(stdout);
  }
  free_ctx(ctx);
}

static int on_response_end(http_request* req, int result) {
  request_ctx* ctx = req->user_data;
  if (ctx == NULL) return 0;
  /* Nothing of the file was written, and the request itself (not a placeholder for one that has
   * gone) is ours to answer again: the path named a file when the handler looked, and names
   * none (or no regular file) now. */
  if (result < 0 && ctx->is_file && req->client != NULL) {
    ctx->is_file = 0;
    ctx->expected_len = 0;
    answer_status(ctx, 404, "Not Found");
    return 0;
  }
  finish(ctx, req, result);
  return 0;
}

static int on_continue_write(http_request* req) {
  request_ctx* ctx = req->user_data;
  /* The whole page goes as one piece; the library asks again only if it was cut. */
  ctx->piece.base = ctx->body + ctx->body_sent;
  ctx->piece.len = ctx->body_len - ctx->body_sent;
  ctx->body_sent = ctx->body_len;
  http_continue_write_buf(ctx->srv->server, req->id, &ctx->piece);
  return 0;
}

/* An answer that could not be started: nothing else will end this request. */
static void refused(request_ctx* ctx) {
  http_server* server = ctx->srv->server;
  int32_t id = ctx->id;
  finish(ctx, NULL, -1);
  http_stop_response(server, id);
}

static void answer_status(request_ctx* ctx, int status, const char* reason) {
  ctx->status = status;
  if (http_response_status(ctx->srv->server, ctx->id, status, reason, NULL, on_response_end, ctx) != 0)
    refused(ctx);
}

/* A response built here: head, optional extra header line, optional body owned by ctx. */
static void answer_streamed(request_ctx* ctx, int status, const char* reason, const char* content_type,
                            const char* extra_header) {
  http_response* rsp = http_create_response(ctx->srv->server, ctx->id);
  if (rsp == NULL) {
    answer_status(ctx, 500, "Internal Server Error");
    return;
  }
  rsp->status_code = status;
  rsp->reason = reason;
  rsp->content_type = content_type;
  rsp->content_length = (int64_t)ctx->body_len;
  int n = 0;
  if (extra_header != NULL) ctx->headers[n++] = extra_header;
  ctx->headers[n++] = NOSNIFF_LINE;
  ctx->headers[n] = NULL;
  rsp->extra_headers = ctx->headers;
  ctx->status = status;
  ctx->expected_len = (int64_t)ctx->body_len;
  ctx->own_response = rsp;
  if (http_start_write_response(ctx->srv->server, ctx->id, rsp, on_continue_write, on_response_end, ctx) != 0)
    refused(ctx); /* the record stayed ours: freed with the context */
}

/* Redirects a folder named without its slash to the slash form.  The Location path is built
 * from the decoded path with empty segments dropped and re-encoded, so that it can never begin
 * with "//" or "/\", which a browser would take for another host. */
static void answer_redirect(request_ctx* ctx, const resolved_path* rp) {
  static const char hex[] = "0123456789ABCDEF";
  size_t cap = strlen("Location: ") + 3 * strlen(rp->url_path) + 2 + strlen(rp->query) + 1;
  ctx->location = malloc(cap);
  if (ctx->location == NULL) {
    answer_status(ctx, 500, "Internal Server Error");
    return;
  }
  size_t n = (size_t)snprintf(ctx->location, cap, "Location: /");
  for (const unsigned char* c = (const unsigned char*)rp->url_path; *c != '\0'; c++) {
    if (*c == '/') {
      if (ctx->location[n - 1] != '/') ctx->location[n++] = '/';
      continue;
    }
    int plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                strchr("-._~!$&'()*+,;=:@", *c) != NULL;
    if (plain) {
      ctx->location[n++] = (char)*c;
    } else {
      ctx->location[n++] = '%';
      ctx->location[n++] = hex[*c >> 4];
      ctx->location[n++] = hex[*c & 15];
    }
  }
  if (ctx->location[n - 1] != '/') ctx->location[n++] = '/';
  snprintf(ctx->location + n, cap - n, "%s", rp->query);
  answer_streamed(ctx, 301, "Moved Permanently", NULL, ctx->location);
}

static void answer_listing(request_ctx* ctx, const resolved_path* rp) {
  int is_root = strcmp(rp->fs_path, ctx->srv->config->root) == 0;
  ctx->body = build_listing(rp->fs_path, rp->url_path, is_root, ctx->srv->config->dotfiles, &ctx->body_len);
  if (ctx->body == NULL) {
    if (errno == EACCES)
      answer_status(ctx, 403, "Forbidden");
    else
      answer_status(ctx, 500, "Internal Server Error");
    return;
  }
  answer_streamed(ctx, 200, "OK", "text/html; charset=utf-8", NULL);
}

/* The value of the last `name` header line (the one the library captured), or null. */
static const char* last_header(const http_request* req, const char* name, size_t* len) {
  const char* found = NULL;
  if (req->raw_headers == NULL) return NULL;
  size_t name_len = strlen(name);
  for (const char* line = req->raw_headers; *line != '\0';) {
    const char* eol = strstr(line, "\r\n");
    const char* end = eol ? eol : line + strlen(line);
    if (strncasecmp(line, name, name_len) == 0 && line[name_len] == ':') {
      found = line + name_len + 1;
      *len = (size_t)(end - found);
    }
    line = eol ? eol + 2 : end;
  }
  return found;
}

static void answer_file(request_ctx* ctx, http_request* req, const char* fs_path, int64_t size) {
  if (access(fs_path, R_OK) != 0) {
    /* Gone since the handler looked is not found, not forbidden. */
    if (errno == ENOENT)
      answer_status(ctx, 404, "Not Found");
    else
      answer_status(ctx, 403, "Forbidden");
    return;
  }
  /* The library decides 200, 206 or 304 (it reads Range strictly with validators on); finish()
   * takes status and length from its record.  These stand only for a send that has none. */
  ctx->status = 200;
  ctx->expected_len = size;
  const char* cache = ctx->srv->config->cache_control;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_NEXT_FILE_HEADERS, (void*)cache, -1);
  ctx->is_file = 1;
  /* Refused at once: no memory, or the connection is already going. */
  if (http_file_send_start(ctx->srv->server, ctx->id, fs_path, on_response_end, ctx) != 0) refused(ctx);
}

/* Whether this connection may carry another request after the answer, as far as this server
 * is concerned.  Bodies are never read here, so a request that has one ends its connection: its
 * bytes would be taken for the next head.  Whether the request itself asked to close (a "close"
 * token, HTTP/1.0 without "keep-alive") is the library's decision: it closes then whatever the
 * time-out says. */
static int keep_connection(const http_request* req) {
  if (req->method != METHOD_GET && req->method != METHOD_HEAD) return 0;
  return req->content_length == 0 && http_request_header(req, "Transfer-Encoding", NULL) == NULL;
}

/* Whether a segment of the decoded path begins with "." (a dotfile or a dot-folder). */
static int names_dotfile(const char* url_path) {
  for (const char* c = url_path; *c != '\0'; c++) {
    if (*c == '/' && c[1] == '.') return 1;
  }
  return 0;
}

static int on_request(serve_server* srv, http_request* req) {
  const serve_config* config = srv->config;
  request_ctx* ctx = calloc(1, sizeof(*ctx));
  if (ctx == NULL) return 1; /* refused: the library drops the connection */
  clock_gettime(CLOCK_MONOTONIC, &ctx->start);
  ctx->srv = srv;
  ctx->id = req->id;
  ctx->head_only = req->method == METHOD_HEAD;
  ctx->http_major = req->http_major;
  ctx->http_minor = req->http_minor;
  snprintf(ctx->method, sizeof(ctx->method), "%s",
           req->method < sizeof(method_names) / sizeof(method_names[0]) ? method_names[req->method] : "?");
  ctx->target = strdup(req->url ? req->url : "");
  ctx->wall_start = time(NULL);
  if (config->log_combined) {
    size_t len = 0;
    const char* agent = last_header(req, "User-Agent", &len);
    if (agent != NULL) ctx->user_agent = strndup(agent, len);
    if (req->referer != NULL) ctx->referer = strdup(req->referer);
  }
  snprintf(ctx->peer, sizeof(ctx->peer), "-");
  struct sockaddr_storage peer;
  memset(&peer, 0, sizeof(peer));
  int32_t peer_len = (int32_t)sizeof(peer);
  /* An IPv4 peer of a server on "::" reads as IPv4 too, so it is logged as a.b.c.d. */
  if (http_get_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PEER_ADDR, &peer, &peer_len) == 0) {
    if (peer.ss_family == AF_INET)
      inet_ntop(AF_INET, &((struct sockaddr_in*)&peer)->sin_addr, ctx->peer, sizeof(ctx->peer));
    else if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &((struct sockaddr_in6*)&peer)->sin6_addr, ctx->peer, sizeof(ctx->peer));
  }
  req->user_data = ctx;

  int keep = config->keepalive_ms > 0 && keep_connection(req);
  int32_t keepalive_ms = keep ? config->keepalive_ms : 0;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &keepalive_ms, sizeof(keepalive_ms));
  /* The library writes the connection line itself: "close" wherever the connection closes
   * after the answer (the time-out of 0 set above, or the request asked to), "keep-alive" where
   * an HTTP/1.0 one stays open.  The responses built here leave their mode at 0; the file
   * sender copies the request's, which says what the client sent ("Keep-Alive"), not what
   * happens, so it is cleared too. */
  req->connection = 0;

  if (req->method != METHOD_GET && req->method != METHOD_HEAD) {
    answer_streamed(ctx, 405, "Method Not Allowed", NULL, "Allow: GET, HEAD");
    return 0;
  }
  resolved_path rp;
  switch (resolve_target(config, req->url, &rp)) {
    case RESOLVE_OK: break;
    case RESOLVE_BAD_REQUEST: answer_status(ctx, 400, "Bad Request"); return 0;
    case RESOLVE_FORBIDDEN: answer_status(ctx, 403, "Forbidden"); return 0;
    case RESOLVE_NOT_FOUND: answer_status(ctx, 404, "Not Found"); return 0;
    case RESOLVE_TOO_LONG: answer_status(ctx, 414, "URI Too Long"); return 0;
  }
  struct stat st;
  if ((!config->dotfiles && names_dotfile(rp.url_path)) || stat(rp.fs_path, &st) != 0) {
    answer_status(ctx, 404, "Not Found");
  } else if (S_ISDIR(st.st_mode)) {
    if (!rp.trailing_slash) {
      answer_redirect(ctx, &rp);
      return 0;
    }
    /* A folder with an index page shows the page; the index's real path must stay inside the
     * root like any other (it may be a link). */
    char index[sizeof(rp.fs_path) + 16];
    char real[sizeof(rp.fs_path)];
    struct stat ist;
    snprintf(index, sizeof(index), "%s/index.html", rp.fs_path);
    if (realpath(index, real) != NULL && stat(real, &ist) == 0 && S_ISREG(ist.st_mode) &&
        strncmp(real, config->root, config->root_len) == 0 &&
        (real[config->root_len] == '/' || config->root_len == 1)) {
      answer_file(ctx, req, real, (int64_t)ist.st_size);
    } else {
      answer_listing(ctx, &rp);
    }
  } else if (S_ISREG(st.st_mode)) {
    answer_file(ctx, req, rp.fs_path, (int64_t)st.st_size);
  } else {
    answer_status(ctx, 403, "Forbidden"); /* devices, FIFOs, sockets: reading could block forever */
  }
  return 0;
}

static int on_plain_request(http_request* req) { return on_request(served[0], req); }
static int on_tls_request(http_request* req) { return on_request(served[1], req); }

int serve_run(serve_server* srv) {
  int tls = strcmp(srv->scheme, "https") == 0;
  served[tls] = srv;
  return http_server_run(srv->server, tls ? on_tls_request : on_plain_request);
}
