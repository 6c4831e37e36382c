/*
 * portico-chat: a chat room over WebSocket, with a server-sent-events view of it.
 *
 * Threads: main parses the command line, creates the server and waits for a signal, asking the
 * loop now and then (http_async_call) to run chat_tick; the server's loop thread runs every
 * request, every WebSocket and every event stream, so the room's lists need no lock.
 */
#ifndef PORTICO_CHAT_H
#define PORTICO_CHAT_H

#include <stddef.h>
#include <stdint.h>

#include "portico.h"

typedef struct chat_config {
  int access_log;       /* one line per request and per closed WebSocket on standard output */
  uint64_t max_message; /* largest message a client may send (bigger ones are closed, 1009) */
} chat_config;

/* ---- room.c: the request handler and the room, run on the loop thread ------------------- */
/* Makes the room for `server` (one per process).  0, or -1 without memory. */
int chat_init(http_server* server, const chat_config* config);
/* The request handler handed to http_server_run. */
int chat_on_request(http_request* req);
/* Heartbeats for the event streams and the end of overdue WebSocket closes (http_async_fn). */
void chat_tick(void* unused);
/* After http_server_run has returned: frees the room. */
void chat_shutdown(void);

/* ---- page.c: the chat client served at "/" ------------------------------------------------ */
extern const char chat_page[];
extern const size_t chat_page_len;

#endif /* PORTICO_CHAT_H */
