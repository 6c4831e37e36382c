// The receive machine (receive.cpp): head mode, body mode, the idle timer.
#pragma once

#include <stdint.h>

struct http_client;
struct tcp_conn;

// After a kept-alive response: read the next head (unless body mode serves) under the idle timer.
void resume_reception(http_client* client);
// Starts one receive of up to HTTP_RECV_BUF_SIZE bytes into a buffer of the server's pool; the
// transport's code on refusal.
int32_t start_receive(http_client* client, void (*cb)(tcp_conn*, int32_t, char*, int32_t, void*));
// Receive callbacks of head mode and body mode.
void _on_recv_result_header(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx);
void on_recv_request_body(tcp_conn* conn, int32_t result, char* buf, int32_t nread, void* ctx);
// Starts the keep-alive idle timer (client.cpp stops it).
void start_idle_timer(http_client* client);
