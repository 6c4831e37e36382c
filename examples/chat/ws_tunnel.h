/*
 * ws_tunnel: a WebSocket (RFC 6455) server endpoint over a portico upgrade tunnel.
 *
 * Self-contained glue between the library's tunnel (a 101 answer, then raw bytes both ways
 * through http_start_recv_buf and http_continue_write_buf) and wslay's event API, which does all
 * of the framing: masking required from the client, fragments joined, pings answered, the close
 * handshake, the message cap (1009), and text that is not UTF-8 (1007, also when a character is
 * split between fragments).  Lift this file and its .c into any host; it needs portico, wslay
 * and libcrypto (SHA-1, base64).
 *
 * Threads: every function is called on the server's loop thread, and every handler runs there.
 * Ownership: a ws_tunnel lives from a successful ws_tunnel_accept until its on_close handler
 * returns; it is freed then, and the host must not name it afterwards.
 */
#ifndef WS_TUNNEL_H
#define WS_TUNNEL_H

#include <stddef.h>
#include <stdint.h>

#include "portico.h"

/* Message opcodes (the frame opcodes of RFC 6455). */
#define WS_TEXT 1
#define WS_BINARY 2

/* Close codes the glue sends on its own. */
#define WS_CLOSE_NORMAL 1000
#define WS_CLOSE_GOING_AWAY 1001
#define WS_CLOSE_POLICY 1008
#define WS_CLOSE_TOO_BIG 1009

typedef struct ws_tunnel ws_tunnel;

typedef struct ws_tunnel_handlers {
  /* A whole message (fragments joined; text is valid UTF-8), lent for the call.  The host
   * may send on any tunnel from here, this one included. */
  void (*on_message)(ws_tunnel* ws, int opcode, const uint8_t* data, size_t len);
  /* The last call: the connection is gone (close handshake done, peer gone, or failure).
   * code_received: the peer's close code (1005 none given, 1006 no close frame); code_sent:
   * ours (1006 when none was sent). */
  void (*on_close)(ws_tunnel* ws, uint16_t code_received, uint16_t code_sent);
} ws_tunnel_handlers;

/* The result of checking an upgrade request. */
typedef struct ws_upgrade_check {
  int status;               /* 0: a valid WebSocket upgrade; else the HTTP status to answer (400, 426) */
  const char* problem;      /* what was wrong, for the answer's body and the log */
  const char* extra_header; /* a header line the refusal must carry (426), or null */
  char accept[32];          /* Sec-WebSocket-Accept value (28 characters and a NUL) when status is 0 */
} ws_upgrade_check;

/* Checks a request for a WebSocket upgrade: GET, HTTP/1.1 or later, "Upgrade: websocket",
 * "Connection: upgrade", "Sec-WebSocket-Version: 13" (else 426, to be answered with
 * "Sec-WebSocket-Version: 13") and a Sec-WebSocket-Key of 16 bytes in base64.  Any thread. */
void ws_check_upgrade(const http_request* req, ws_upgrade_check* out);

/* Sec-WebSocket-Accept for a key: base64(SHA-1(key + the protocol's GUID)).  out receives 28
 * characters and a NUL.  0, or -1 when libcrypto fails. */
int ws_accept_value(const char* key, size_t key_len, char out[29]);

/* Answers the checked request with 101 and takes it over: from then on the tunnel's bytes go
 * through wslay.  max_message caps a received message (larger ones are closed with 1009).
 * 0 and *out set: on_close follows exactly once.  -1: nothing changed, the request is still the
 * caller's to answer. */
int ws_tunnel_accept(http_server* server, http_request* req, const ws_upgrade_check* check,
                     const ws_tunnel_handlers* handlers, uint64_t max_message, void* user_data, ws_tunnel** out);

/* Queues a message (the bytes are copied).  0, or -1 once the close has begun or on no memory. */
int ws_tunnel_send(ws_tunnel* ws, int opcode, const void* data, size_t len);

/* Begins the close handshake with a code and a short reason (at most 123 bytes, may be null).
 * The connection ends when the peer's close arrives, or a short while later (ws_tunnel_tick). */
void ws_tunnel_close(ws_tunnel* ws, uint16_t code, const char* reason);

/* Bytes queued and not yet handed to the connection: a host caps what a slow peer may hold. */
size_t ws_tunnel_queued(const ws_tunnel* ws);

/* Ends a close that has waited too long for the peer's answer.  Call it now and then (a few
 * times a second) for every tunnel; it does nothing otherwise. */
void ws_tunnel_tick(ws_tunnel* ws);

void* ws_tunnel_user_data(const ws_tunnel* ws);
int32_t ws_tunnel_request_id(const ws_tunnel* ws);

#endif /* WS_TUNNEL_H */
