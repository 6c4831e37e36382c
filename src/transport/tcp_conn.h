// The connection record's lifetime (one count of holds), its release, the receive buffer it lends
// from its pool, and the completion notifiers every transport shares.
#pragma once

#include <stdint.h>

#include "transport/transport.h"

// Makes a record of the transport (zero-filled, ops set, its set-up run) holding the owner's
// hold, which tcp_conn_free drops.  Null when no memory could be had.
tcp_conn* tcp_conn_new(const transport_ops* ops);

// Work that refers to the record: take a hold before starting it, drop it in its completion.
// tcp_conn_drop returns false when the connection was released meanwhile (the completion must
// then do nothing more); the last drop frees the record.
void tcp_conn_hold(tcp_conn* conn);
bool tcp_conn_drop(tcp_conn* conn);

// Releases a connection (the owner's hold): clears every callback at once, ends the transport's
// own completions, closes the stream, and frees the record (and what the transport made for it)
// when nothing holds it any more.  Null is ignored.
void tcp_conn_free(tcp_conn* conn);

// A receive started without a buffer borrows one of recv_buf.len bytes from the record's pool
// when bytes may come (recv_lent until the receiver gets it with the result); false when none
// could be had.  A borrowed buffer that received nothing goes back with tcp_conn_return_recv_buf
// (no-op otherwise), and tcp_conn_free gives back one the owner never got.
bool tcp_conn_lend_recv_buf(tcp_conn* conn);
void tcp_conn_return_recv_buf(tcp_conn* conn);

// Completion notifiers shared by the TCP and TLS transports: each takes the slot's callback and
// context, clears both, and calls the callback when it was set.
void _tcp_send_notify_result(tcp_conn* conn, int32_t result);
void _tcp_recv_notify_result(tcp_conn* conn, int32_t result);
void tcp_accept_notify_result(tcp_conn* conn, int32_t result);

// Writes a head kept back by a "more follows" send when its body did not come (no-op otherwise).
void tcp_flush(tcp_conn* conn);

// Frees the shared state of a server's transport (the TLS context), once its connections are gone.
void transport_shared_free(transport_ops* ops);
