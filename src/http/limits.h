// Limits for slow and idle peers (limits.cpp): one timer per connection serves them all.
#pragma once

#include <stdint.h>

#include "http/conn.h"

struct server_limits;

// A write of a response was handed to the transport: the send time-out watches it from here.
void limits_send_started(http_client* client);
// Copied from the server at accept; the handshake and head time-outs start; the head is
// complete; a body receive waits for the peer.  limits_accept: false when the limit timer could not be made (the connection must go).
bool limits_accept(http_client* client, const server_limits* limits, bool handshake);
void limits_head_start(http_client* client);
inline void limits_head_done(http_client* client) { client->head_deadline = 0; }
// The lingering close after a refused head's answer: the other deadlines stop and the connection
// closes `ms` from now.  False when no timer could be had (the connection must go).
bool limits_linger_start(http_client* client, uint32_t ms);
// The longest request target answered 414 when refused heads are answered: 8 KiB, or the head
// cap when it is smaller.
uint32_t limits_target_cap(const http_client* client);
void limits_body_wait(http_client* client);
