/*
 * The request handler of portico-chat and the room it serves.
 *
 * Three kinds of answer, all on the loop thread:
 *  - fixed bodies (the page, refusals): a small record whose body is static, handed as one piece;
 *  - members: WebSocket connections (ws_tunnel.c), a text message goes to every member and to
 *    every subscriber, a binary message back to its sender only;
 *  - subscribers: event streams (/events), responses of unknown length that stay open; each
 *    holds the events that arrived since its last piece and hands them over, joined, when the
 *    library asks for the next piece.
 * A peer that lets too much pile up (it reads too slowly) is closed rather than allowed to hold
 * the server's memory.  Records are freed in their end callbacks, which the library calls once
 * for every answer that started.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "chat.h"
#include "ws_tunnel.h"

/* Idle time a connection is kept open between requests. */
#define KEEPALIVE_MS 5000
/* Bytes a member may have queued, or a subscriber pending, before it is closed as too slow. */
#define MAX_QUEUED_BYTES ((size_t)8 << 20)
/* Ticks come about four times a second: a comment every 15 s keeps an idle stream open through
 * proxies that close silent connections. */
#define HEARTBEAT_TICKS 60

typedef struct member {
  struct member *prev, *next;
  ws_tunnel* ws;
  char peer[64];
} member;

typedef struct subscriber {
  struct subscriber *prev, *next;
  int32_t id;
  http_response* response; /* ours until its start returns 0, and again after an end of -1 */
  const char* headers[2];
  char* pending; /* events not yet handed over */
  size_t pending_len, pending_cap;
  char* wire; /* the piece in flight: kept until the next on_continue_write */
  size_t wire_cap;
  uv_buf_t piece;
  int asked;      /* the library waits for a piece */
  int closing;    /* end the stream at the next chance */
  int end_handed; /* the empty piece went */
} subscriber;

/* A response whose body is known at the start (static memory). */
typedef struct answer {
  int32_t id;
  http_response* response;
  const char* headers[3];
  uv_buf_t piece;
  const char* body;
  size_t len;
  int sent;
} answer;

static struct room {
  http_server* server;
  chat_config config;
  member members;         /* list head */
  subscriber subscribers; /* list head */
  unsigned ticks;
} room;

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

static void peer_of(const http_request* req, char* out, size_t cap) {
  struct sockaddr_storage peer;
  memset(&peer, 0, sizeof(peer));
  int32_t len = (int32_t)sizeof(peer);
  snprintf(out, cap, "-");
  if (http_get_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_PEER_ADDR, &peer, &len) != 0) return;
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &((struct sockaddr_in*)&peer)->sin_addr, out, (socklen_t)cap);
  else if (peer.ss_family == AF_INET6 && len >= (int32_t)sizeof(struct sockaddr_in6))
    inet_ntop(AF_INET6, &((struct sockaddr_in6*)&peer)->sin6_addr, out, (socklen_t)cap);
}

static void access_log(const http_request* req, const char* peer, int status) {
  if (!room.config.access_log) return;
  char target[512];
  const char* method = http_method_name(req->method);
  log_safe(req->url, target, sizeof(target));
  printf("%s \"%s %s HTTP/%u.%u\" %d\n", peer, method ? method : "?", target, req->http_major, req->http_minor,
         status);
  fflush(stdout);
}

/* ---- fixed answers ------------------------------------------------------------------------ */

static int _answer_continue(http_request* req) {
  answer* a = req->user_data;
  if (a == NULL || a->sent) return 0;
  a->sent = 1;
  a->piece = http_buf(a->body, a->len);
  http_continue_write_buf(room.server, req->id, &a->piece);
  return 0;
}

static int _answer_end(http_request* req, int result) {
  answer* a = req->user_data;
  if (a == NULL) return 0;
  if (result < 0) {
    free(a->response); /* the record came back; the request would wait for an answer */
    http_stop_response(room.server, a->id);
  }
  free(a);
  return 0;
}

/* Answers with a static body; a connection that cannot be answered is closed. */
static void answer_with(http_request* req, int status, const char* reason, const char* content_type,
                        const char* body, const char* extra_header) {
  answer* a = calloc(1, sizeof(*a));
  http_response* rsp = a != NULL ? http_create_response(room.server, req->id) : NULL;
  if (rsp == NULL) {
    free(a);
    http_stop_response(room.server, req->id);
    return;
  }
  a->id = req->id;
  a->body = body;
  a->len = strlen(body);
  a->headers[0] = "Cache-Control: no-cache";
  a->headers[1] = extra_header;
  a->headers[2] = NULL;
  rsp->status_code = status;
  rsp->reason = reason;
  rsp->content_type = content_type;
  rsp->content_length = (int64_t)a->len;
  rsp->extra_headers = a->headers;
  a->response = rsp;
  if (http_start_write_response(room.server, req->id, rsp, _answer_continue, _answer_end, a) != 0) {
    free(rsp);
    free(a);
    http_stop_response(room.server, req->id);
  }
}

/* ---- subscribers: the event stream -------------------------------------------------------- */

static void subscriber_pump(subscriber* s) {
  if (!s->asked || s->end_handed) return;
  if (s->pending_len > 0) {
    /* The buffers trade places: the pending events become the piece in flight. */
    char* buf = s->wire;
    size_t cap = s->wire_cap;
    s->wire = s->pending;
    s->wire_cap = s->pending_cap;
    s->piece = http_buf(s->wire, s->pending_len);
    s->pending = buf;
    s->pending_cap = cap;
    s->pending_len = 0;
  } else if (s->closing) {
    s->piece = http_buf(s->wire, 0);
    s->end_handed = 1;
  } else {
    return;
  }
  s->asked = 0;
  if (http_continue_write_buf(room.server, s->id, &s->piece) != 0) {
    s->end_handed = 1;
    http_stop_response(room.server, s->id);
  }
}

static void subscriber_add(subscriber* s, const char* text, size_t len) {
  if (s->closing) return;
  if (s->pending_len + len > MAX_QUEUED_BYTES) {
    s->closing = 1; /* a reader this slow would hold the whole room's history */
  } else {
    if (s->pending_len + len > s->pending_cap) {
      size_t cap = s->pending_cap ? s->pending_cap : 4096;
      while (cap < s->pending_len + len) cap *= 2;
      char* grown = realloc(s->pending, cap);
      if (grown == NULL) {
        s->closing = 1;
        subscriber_pump(s);
        return;
      }
      s->pending = grown;
      s->pending_cap = cap;
    }
    memcpy(s->pending + s->pending_len, text, len);
    s->pending_len += len;
  }
  subscriber_pump(s);
}

/* One event per message: a "data:" line per line of the text (CR, LF and CR LF all end a line
 * in an event stream, so each becomes a line of its own), then the empty line. */
static void subscribers_publish(const uint8_t* msg, size_t len) {
  if (room.subscribers.next == &room.subscribers) return;
  size_t cap = len * 7 + 16; /* worst case: every byte a line of its own */
  char* event = malloc(cap);
  if (event == NULL) return;
  size_t n = 0;
  size_t i = 0;
  do {
    memcpy(event + n, "data: ", 6);
    n += 6;
    while (i < len && msg[i] != '\r' && msg[i] != '\n') event[n++] = (char)msg[i++];
    event[n++] = '\n';
    if (i < len && msg[i] == '\r' && i + 1 < len && msg[i + 1] == '\n') i++;
    if (i < len) i++;
  } while (i < len);
  event[n++] = '\n';
  for (subscriber* s = room.subscribers.next; s != &room.subscribers; s = s->next) subscriber_add(s, event, n);
  free(event);
}

static int _subscriber_continue(http_request* req) {
  subscriber* s = req->user_data;
  if (s == NULL) return 0;
  s->asked = 1;
  subscriber_pump(s);
  return 0;
}

static int _subscriber_end(http_request* req, int result) {
  subscriber* s = req->user_data;
  if (s == NULL) return 0;
  if (result < 0) {
    free(s->response);
    http_stop_response(room.server, s->id);
  }
  s->prev->next = s->next;
  s->next->prev = s->prev;
  free(s->pending);
  free(s->wire);
  free(s);
  return 0;
}

static void subscribe(http_request* req) {
  subscriber* s = calloc(1, sizeof(*s));
  http_response* rsp = s != NULL ? http_create_response(room.server, req->id) : NULL;
  if (rsp == NULL) {
    free(s);
    answer_with(req, 500, "Internal Server Error", "text/plain; charset=utf-8", "no memory\n", NULL);
    return;
  }
  s->id = req->id;
  s->headers[0] = "Cache-Control: no-cache";
  s->headers[1] = NULL;
  rsp->status_code = 200;
  rsp->reason = "OK";
  rsp->content_type = "text/event-stream";
  rsp->content_length = -1; /* the stream goes on until the client leaves */
  rsp->extra_headers = s->headers;
  s->response = rsp;
  /* Linked first, so that the opening comment below is the first piece. */
  s->prev = room.subscribers.prev;
  s->next = &room.subscribers;
  s->prev->next = s;
  room.subscribers.prev = s;
  static const char hello[] = ": portico-chat\nretry: 2000\n\n";
  subscriber_add(s, hello, sizeof(hello) - 1);
  if (http_start_write_response(room.server, req->id, rsp, _subscriber_continue, _subscriber_end, s) != 0) {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    free(s->pending);
    free(s);
    free(rsp);
    http_stop_response(room.server, req->id);
  }
}

/* ---- members: the WebSocket side ---------------------------------------------------------- */

static void _member_message(ws_tunnel* ws, int opcode, const uint8_t* data, size_t len) {
  if (opcode == WS_BINARY) {
    ws_tunnel_send(ws, WS_BINARY, data, len);
    return;
  }
  for (member* m = room.members.next; m != &room.members; m = m->next) {
    if (ws_tunnel_queued(m->ws) + len > MAX_QUEUED_BYTES)
      ws_tunnel_close(m->ws, WS_CLOSE_POLICY, "reading too slowly");
    else
      ws_tunnel_send(m->ws, WS_TEXT, data, len);
  }
  subscribers_publish(data, len);
}

static void _member_close(ws_tunnel* ws, uint16_t code_received, uint16_t code_sent) {
  member* m = ws_tunnel_user_data(ws);
  if (room.config.access_log) {
    printf("%s websocket %d closed: received %u, sent %u\n", m->peer, ws_tunnel_request_id(ws),
           (unsigned)code_received, (unsigned)code_sent);
    fflush(stdout);
  }
  m->prev->next = m->next;
  m->next->prev = m->prev;
  free(m);
}

static void join(http_request* req, const char* peer) {
  ws_upgrade_check check;
  ws_check_upgrade(req, &check);
  if (check.status != 0) {
    access_log(req, peer, check.status);
    const char* reason = check.status == 426   ? "Upgrade Required"
                         : check.status == 500 ? "Internal Server Error"
                                               : "Bad Request";
    answer_with(req, check.status, reason, "text/plain; charset=utf-8", check.problem, check.extra_header);
    return;
  }
  static const ws_tunnel_handlers handlers = {_member_message, _member_close};
  member* m = calloc(1, sizeof(*m));
  if (m == NULL || ws_tunnel_accept(room.server, req, &check, &handlers, room.config.max_message, m, &m->ws) != 0) {
    free(m);
    access_log(req, peer, 500);
    answer_with(req, 500, "Internal Server Error", "text/plain; charset=utf-8", "no memory\n", NULL);
    return;
  }
  snprintf(m->peer, sizeof(m->peer), "%s", peer);
  m->prev = room.members.prev;
  m->next = &room.members;
  m->prev->next = m;
  room.members.prev = m;
  access_log(req, peer, 101);
}

/* ---- the handler -------------------------------------------------------------------------- */

static int path_is(const char* url, const char* path) {
  size_t n = strlen(path);
  return url != NULL && strncmp(url, path, n) == 0 && (url[n] == '\0' || url[n] == '?');
}

int chat_on_request(http_request* req) {
  int32_t keepalive_ms = KEEPALIVE_MS;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, req->client, HTTP_OPT_KEEPALIVE_MS, &keepalive_ms, sizeof(keepalive_ms));
  char peer[64];
  peer_of(req, peer, sizeof(peer));
  static const char text[] = "text/plain; charset=utf-8";
  int get = req->method == HTTP_METHOD_GET;
  int head = req->method == HTTP_METHOD_HEAD;
  if (path_is(req->url, "/ws")) {
    if (!get) {
      access_log(req, peer, 405);
      answer_with(req, 405, "Method Not Allowed", text, "GET with Upgrade: websocket\n", "Allow: GET");
      return 0;
    }
    join(req, peer);
  } else if (path_is(req->url, "/events")) {
    if (!get) {
      access_log(req, peer, 405);
      answer_with(req, 405, "Method Not Allowed", text, "GET only\n", "Allow: GET");
      return 0;
    }
    access_log(req, peer, 200);
    subscribe(req);
  } else if (path_is(req->url, "/") || path_is(req->url, "/index.html")) {
    if (!get && !head) {
      access_log(req, peer, 405);
      answer_with(req, 405, "Method Not Allowed", text, "GET or HEAD only\n", "Allow: GET, HEAD");
      return 0;
    }
    access_log(req, peer, 200);
    answer_with(req, 200, "OK", "text/html; charset=utf-8", chat_page, NULL);
  } else {
    access_log(req, peer, 404);
    answer_with(req, 404, "Not Found", text, "not found: try / for the chat page\n", NULL);
  }
  return 0;
}

void chat_tick(void* unused) {
  (void)unused;
  for (member* m = room.members.next; m != &room.members; m = m->next) ws_tunnel_tick(m->ws);
  if (++room.ticks % HEARTBEAT_TICKS != 0) return;
  static const char beat[] = ":\n\n";
  for (subscriber* s = room.subscribers.next; s != &room.subscribers; s = s->next)
    if (s->pending_len == 0) subscriber_add(s, beat, sizeof(beat) - 1);
}

int chat_init(http_server* server, const chat_config* config) {
  room.server = server;
  room.config = *config;
  room.members.prev = room.members.next = &room.members;
  room.subscribers.prev = room.subscribers.next = &room.subscribers;
  return 0;
}

void chat_shutdown(void) {
  /* The server's stop ended every answer, so the lists are empty; what a failed run left is
   * freed all the same. */
  while (room.members.next != &room.members) {
    member* m = room.members.next;
    room.members.next = m->next;
    free(m);
  }
  while (room.subscribers.next != &room.subscribers) {
    subscriber* s = room.subscribers.next;
    room.subscribers.next = s->next;
    free(s->pending);
    free(s->wire);
    free(s);
  }
  room.members.prev = room.members.next = &room.members;
  room.subscribers.prev = room.subscribers.next = &room.subscribers;
}
