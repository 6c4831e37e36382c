// The client's lifetime, its machines' transitions and the connection cap's idle list
// (client.cpp).
#pragma once

#include <stdint.h>

#include "http/conn.h"

// Closes and releases a client (deferred while one of its callbacks is on the stack).  Returns 0.
int32_t close_client(http_client* client);
// Keeps the client alive across a callback; the outermost client_release starts the responses kept
// meanwhile (run_kept), then carries out a close asked for meanwhile.
// The only code that touches client->hold and server->busy (each asserted never to go negative).
void client_hold(http_client* client);
void client_release(http_client* client);

// The two machines' only writers; each asserts that the step is legal.
void recv_to(http_client* client, recv_state next);
void send_to(http_client* client, send_state next);
// The connection is going, or its stream is closing (or gone): nothing more is sent on it.
bool stream_closing(http_client* client);
// The connection can take a write now: not closing, and its stream writable.
bool stream_writable(http_client* client);
// Body mode ends (a failed or refused receive): the connection is in head mode from here.
void recv_leave_body(http_client* client);

// The connection's head buffer (HTTP_HEAD_INLINE_SIZE bytes), taken when it has none; null when
// no memory is left.
char* client_head_buf(http_client* client);

// The connection cap makes room by closing the connection that has waited longest without a
// request in progress.  A connection is idle from its accept (an HTTPS handshake included) and
// from the end of each response after which it reads the next head; busy from the moment a head
// is complete.  client_idle lists it last (first: to be closed before any other, as a connection
// that lingers after a refused head); client_busy takes it off.  O(1) each.
void client_idle(http_client* client, bool first);
void client_busy(http_client* client);
// The connection that has waited longest without a request in progress, or null.
http_client* client_longest_idle(http_server* server);

// Stops the keep-alive idle timer (receive.cpp starts it).
void stop_idle_timer(http_client* client);
// Releases a client whose accept is still under way (its accept callback never comes).
void discard_accepting(http_client* client);
