// The TLS transport (tls_session.cpp): its table, whose copy in a server gets the context in
// `shared`, and its three operations, which take turns on each connection's session.
#pragma once

#include <stdint.h>

#include "transport/transport.h"

extern const transport_ops tls_transport;
int32_t ssl_accept(tcp_conn* conn, void* ctx, transport_accept_cb cb);
int32_t https_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb);
int32_t ssl_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb);
