// The plain TCP transport: its table and operations.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "transport/transport.h"

extern const transport_ops tcp_transport;

int32_t tcp_accept(tcp_conn* conn, void* ctx, transport_accept_cb cb);
int32_t tcp_send(tcp_conn* conn, char* data, uint32_t len, void* ctx, transport_send_cb cb);
int32_t tcp_send_framed(tcp_conn* conn, uv_buf_t before, char* data, uint32_t len, uv_buf_t after, void* ctx,
                        transport_send_cb cb);
int32_t tcp_recv(tcp_conn* conn, char* buf, uint32_t len, void* ctx, transport_recv_cb cb);
int32_t tcp_send_file(tcp_conn* conn, int file, int64_t offset, uint32_t len, void* ctx, transport_send_cb cb);

// A loop's data pointer is this transport's: null until its first send, which hangs the loop's
// shared completion timer there.
// The loop's shared completion timer goes (no send completion may be due any more): called once
// the loop has ended, before it is drained.  Nothing when the loop never had one.
void tcp_loop_end(uv_loop_t* loop);
