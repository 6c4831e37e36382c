/*
 * ws_tunnel: wslay's event API driven over a portico upgrade tunnel.
 *
 * The tunnel gives bytes in pieces lent for one call (on_recv_data) and takes bytes one piece
 * at a time, when on_continue_write asks for it; wslay wants a recv and a send callback it can
 * call until they would block.  So the recv callback reads from the piece being delivered, and
 * the send callback copies into the one outgoing buffer, which is handed over as the next piece
 * when the library asks: a piece is in flight or being filled, never both, and its memory stays
 * untouched until the next on_continue_write.  wslay keeps queued messages (copies) of its own,
 * so a large message simply goes out over several pieces.
 *
 * The end: the tunnel closes (an empty piece) once the close frames have crossed, or, after our
 * own close, when the peer does not answer it within a short while (a
 * peer that broke the protocol is not read any more; its bytes are dropped until then, so that
 * our close frame is not lost to a reset); a peer that has gone gets its connection closed.  The
 * ws_tunnel is freed when both of the library's end
 * callbacks (response and reception) have come, and on_close is its last handler.
 */
#define _POSIX_C_SOURCE 200809L
#include "ws_tunnel.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wslay/wslay.h>

#define WS_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
/* The most bytes handed to the connection as one piece. */
#define WS_PIECE_BYTES 65536
/* How long a close we sent waits for the peer's answer before the tunnel is closed anyway. */
#define WS_LINGER_MS 2000

struct ws_tunnel {
  http_server* server;
  int32_t id;
  wslay_event_context_ptr ctx;
  ws_tunnel_handlers handlers;
  void* user_data;
  http_response* response; /* the 101 record: ours again if its start comes back with -1 */
  const char* headers[4];
  char accept_line[64];
  const uint8_t* in; /* the piece being fed to wslay, lent by on_recv_data */
  size_t in_len;
  uv_buf_t piece; /* the piece in flight: out[0 .. out_len) */
  size_t out_len;
  int write_asked;     /* on_continue_write asked for a piece and none was handed since */
  int in_recv;         /* inside wslay_event_recv: sending waits until it returns */
  int end_due;         /* close the tunnel at the next chance */
  int end_handed;      /* the empty piece went (or writing failed): nothing more is written */
  int recv_started;    /* http_start_recv_buf returned 0: on_recv_end will come */
  int recv_done;       /* on_recv_end came */
  int response_done;   /* on_response_end came */
  uint64_t linger_end; /* ms on the monotonic clock; 0 while no close of ours waits */
  uint8_t out[WS_PIECE_BYTES];
};

static uint64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* ---- the handshake ------------------------------------------------------------------------ */

/* Whether a comma-separated header value holds `token` (compared without case). */
static int has_token(const char* value, size_t len, const char* token) {
  size_t tlen = strlen(token);
  size_t i = 0;
  while (i < len) {
    while (i < len && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) i++;
    size_t start = i;
    while (i < len && value[i] != ',') i++;
    size_t end = i;
    while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t')) end--;
    if (end - start == tlen) {
      size_t k = 0;
      for (; k < tlen; k++) {
        char a = value[start + k], b = token[k];
        if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if (a != b) break;
      }
      if (k == tlen) return 1;
    }
  }
  return 0;
}

static int base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int ws_accept_value(const char* key, size_t key_len, char out[29]) {
  static const char guid[] = WS_GUID;
  char joined[128];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (key_len > sizeof(joined) - sizeof(guid)) return -1;
  memcpy(joined, key, key_len);
  memcpy(joined + key_len, guid, sizeof(guid) - 1);
  if (EVP_Digest(joined, key_len + sizeof(guid) - 1, digest, &digest_len, EVP_sha1(), NULL) != 1 ||
      digest_len != 20)
    return -1;
  /* 20 bytes give 28 characters and the NUL EVP_EncodeBlock writes. */
  return EVP_EncodeBlock((unsigned char*)out, digest, 20) == 28 ? 0 : -1;
}

void ws_check_upgrade(const http_request* req, ws_upgrade_check* out) {
  memset(out, 0, sizeof(*out));
  size_t len = 0;
  const char* v;
  out->status = 400;
  if (req->method != HTTP_METHOD_GET) {
    out->problem = "a WebSocket handshake is a GET";
    return;
  }
  if (req->http_major < 1 || (req->http_major == 1 && req->http_minor < 1)) {
    out->problem = "a WebSocket handshake needs HTTP/1.1";
    return;
  }
  v = http_request_header(req, "Upgrade", &len);
  if (v == NULL || !has_token(v, len, "websocket")) {
    out->status = 426;
    out->extra_header = "Upgrade: websocket";
    out->problem = "this resource speaks WebSocket only (Upgrade: websocket)";
    return;
  }
  v = http_request_header(req, "Connection", &len);
  if (v == NULL || !has_token(v, len, "upgrade")) {
    out->problem = "Connection: upgrade is missing";
    return;
  }
  v = http_request_header(req, "Sec-WebSocket-Version", &len);
  if (v == NULL || len != 2 || memcmp(v, "13", 2) != 0) {
    out->status = 426;
    out->extra_header = "Sec-WebSocket-Version: 13";
    out->problem = "only WebSocket version 13 is spoken";
    return;
  }
  /* The key is 16 random bytes in base64: 22 characters and "==". */
  const char* key = http_request_header(req, "Sec-WebSocket-Key", &len);
  int key_ok = key != NULL && len == 24 && key[22] == '=' && key[23] == '=';
  for (size_t i = 0; key_ok && i < 22; i++) key_ok = base64_char(key[i]);
  if (!key_ok) {
    out->problem = "Sec-WebSocket-Key is missing or not 16 bytes in base64";
    return;
  }
  if (ws_accept_value(key, len, out->accept) != 0) {
    out->status = 500;
    out->problem = "the handshake digest failed";
    return;
  }
  out->status = 0;
}

/* ---- wslay's side ------------------------------------------------------------------------- */

static ssize_t _ws_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int flags, void* user_data) {
  (void)flags;
  ws_tunnel* t = user_data;
  if (t->in_len == 0) {
    wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  size_t n = len < t->in_len ? len : t->in_len;
  memcpy(buf, t->in, n);
  t->in += n;
  t->in_len -= n;
  return (ssize_t)n;
}

static ssize_t _ws_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags, void* user_data) {
  (void)flags;
  ws_tunnel* t = user_data;
  size_t room = sizeof(t->out) - t->out_len;
  if (!t->write_asked || room == 0) {
    wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  size_t n = len < room ? len : room;
  memcpy(t->out + t->out_len, data, n);
  t->out_len += n;
  return (ssize_t)n;
}

static void _ws_on_msg(wslay_event_context_ptr ctx, const struct wslay_event_on_msg_recv_arg* arg,
                       void* user_data) {
  (void)ctx;
  ws_tunnel* t = user_data;
  if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) return; /* control: wslay's */
  if (t->handlers.on_message != NULL)
    t->handlers.on_message(t, arg->opcode == WSLAY_TEXT_FRAME ? WS_TEXT : WS_BINARY, arg->msg, arg->msg_length);
}

/* ---- the tunnel's side -------------------------------------------------------------------- */

static void hand_piece(ws_tunnel* t, size_t len) {
  t->write_asked = 0;
  t->piece = http_buf(t->out, len);
  if (len == 0) t->end_handed = 1;
  if (http_continue_write_buf(t->server, t->id, &t->piece) != 0) {
    /* The connection cannot carry it: close it, the end callbacks follow. */
    t->end_handed = 1;
    http_stop_response(t->server, t->id);
  }
}

/* Moves what wslay has queued to the connection, or closes the tunnel when it is over.  Runs
 * only while the library waits for a piece. */
static void pump(ws_tunnel* t) {
  if (t->in_recv || t->end_handed) return;
  if (t->recv_done) {
    /* The peer has gone, and the request may have gone with it: nothing more is written, the
     * connection is closed (an id the library no longer knows changes nothing there). */
    t->end_handed = 1;
    http_stop_response(t->server, t->id);
    return;
  }
  if (!t->write_asked) return;
  if (!t->end_due && wslay_event_want_write(t->ctx)) {
    t->out_len = 0;
    if (wslay_event_send(t->ctx) != 0) t->end_due = 1;
    if (t->out_len > 0) {
      hand_piece(t, t->out_len);
      return;
    }
  }
  /* Nothing left to write: everything queued before a close frame has gone, the close too. */
  if (wslay_event_get_close_sent(t->ctx)) {
    if (wslay_event_get_close_received(t->ctx))
      t->end_due = 1;
    else if (t->linger_end == 0)
      t->linger_end = now_ms() + WS_LINGER_MS;
  }
  if (t->end_due) hand_piece(t, 0);
}

static void maybe_free(ws_tunnel* t) {
  if (!t->response_done || (t->recv_started && !t->recv_done)) return;
  uint16_t received = wslay_event_get_status_code_received(t->ctx);
  uint16_t sent = wslay_event_get_status_code_sent(t->ctx);
  if (t->handlers.on_close != NULL) t->handlers.on_close(t, received, sent);
  wslay_event_context_free(t->ctx);
  free(t);
}

static int _on_tunnel_data(http_request* req, uv_buf_t* piece) {
  ws_tunnel* t = req->user_data;
  if (t == NULL || t->end_handed || !wslay_event_get_read_enabled(t->ctx)) return 0; /* dropped */
  t->in = (const uint8_t*)piece->base;
  t->in_len = piece->len;
  t->in_recv = 1;
  int r = wslay_event_recv(t->ctx);
  t->in_recv = 0;
  t->in_len = 0;
  if (r != 0) t->end_due = 1; /* out of memory or a failed callback: wslay is done with it */
  pump(t);
  return 0;
}

static int32_t _on_tunnel_end(http_request* req, int32_t status) {
  (void)status; /* the peer went, or the tunnel closed: the same here */
  ws_tunnel* t = req->user_data;
  if (t == NULL) return 0;
  t->recv_done = 1;
  pump(t);
  maybe_free(t);
  return 0;
}

static int _on_continue(http_request* req) {
  ws_tunnel* t = req->user_data;
  if (t == NULL) return 0;
  t->write_asked = 1;
  /* The 101 has gone: from now on every byte the peer sends belongs to the WebSocket. */
  if (!t->recv_started) {
    if (http_start_recv_buf(t->server, t->id, _on_tunnel_data, _on_tunnel_end, t) == 0)
      t->recv_started = 1;
    else
      t->end_due = 1;
  }
  pump(t);
  return 0;
}

static int _on_response_end(http_request* req, int result) {
  ws_tunnel* t = req->user_data;
  if (t == NULL) return 0;
  t->response_done = 1;
  t->end_handed = 1;
  if (result < 0) free(t->response); /* the 101 never went: the record came back */
  t->response = NULL;
  /* A request left unanswered, or a reception still open, would hold the connection. */
  if (result < 0 || (t->recv_started && !t->recv_done)) http_stop_response(t->server, t->id);
  maybe_free(t);
  return 0;
}

int ws_tunnel_accept(http_server* server, http_request* req, const ws_upgrade_check* check,
                     const ws_tunnel_handlers* handlers, uint64_t max_message, void* user_data, ws_tunnel** out) {
  if (server == NULL || req == NULL || check == NULL || check->status != 0 || out == NULL) return -1;
  ws_tunnel* t = calloc(1, sizeof(*t));
  if (t == NULL) return -1;
  static const struct wslay_event_callbacks callbacks = {_ws_recv, _ws_send, NULL, NULL, NULL, NULL, _ws_on_msg};
  if (wslay_event_context_server_init(&t->ctx, &callbacks, t) != 0) {
    free(t);
    return -1;
  }
  wslay_event_config_set_max_recv_msg_length(t->ctx, max_message);
  t->server = server;
  t->id = req->id;
  t->user_data = user_data;
  if (handlers != NULL) t->handlers = *handlers;
  http_response* rsp = http_create_response(server, req->id);
  if (rsp == NULL) {
    wslay_event_context_free(t->ctx);
    free(t);
    return -1;
  }
  snprintf(t->accept_line, sizeof(t->accept_line), "Sec-WebSocket-Accept: %s", check->accept);
  t->headers[0] = "Upgrade: websocket";
  t->headers[1] = "Connection: Upgrade";
  t->headers[2] = t->accept_line;
  t->headers[3] = NULL;
  rsp->status_code = 101;
  rsp->reason = "Switching Protocols";
  rsp->content_length = 0;
  rsp->extra_headers = t->headers;
  t->response = rsp;
  if (http_start_write_response(server, req->id, rsp, _on_continue, _on_response_end, t) != 0) {
    free(rsp);
    wslay_event_context_free(t->ctx);
    free(t);
    return -1;
  }
  *out = t;
  return 0;
}

int ws_tunnel_send(ws_tunnel* ws, int opcode, const void* data, size_t len) {
  if (ws->end_due || ws->end_handed) return -1;
  struct wslay_event_msg msg = {opcode == WS_TEXT ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME, data, len};
  if (wslay_event_queue_msg(ws->ctx, &msg) != 0) return -1;
  pump(ws);
  return 0;
}

void ws_tunnel_close(ws_tunnel* ws, uint16_t code, const char* reason) {
  if (ws->end_due || ws->end_handed || wslay_event_get_close_sent(ws->ctx)) return;
  size_t len = reason != NULL ? strlen(reason) : 0;
  if (len > 123) len = 123;
  if (wslay_event_queue_close(ws->ctx, code, (const uint8_t*)reason, len) != 0) ws->end_due = 1;
  pump(ws);
}

size_t ws_tunnel_queued(const ws_tunnel* ws) { return wslay_event_get_queued_msg_length(ws->ctx); }

void ws_tunnel_tick(ws_tunnel* ws) {
  if (ws->linger_end != 0 && !ws->end_handed && now_ms() >= ws->linger_end) {
    ws->end_due = 1;
    pump(ws);
  }
}

void* ws_tunnel_user_data(const ws_tunnel* ws) { return ws->user_data; }

int32_t ws_tunnel_request_id(const ws_tunnel* ws) { return ws->id; }
