// Responses: what the other subsystems may call.
#pragma once

#include "portico.h"

#define HTTP_HEAD_BUF_SIZE 16384

// Releases a response with its request: tells on_response_end (0 when every body byte was
// handed to the transport, else 1) and frees the head buffer and the record.
void finish_response(http_response* response);
// A zero-filled request standing in for one that no longer exists.
void placeholder_request(http_request* out, int32_t id, void* user_data);

// ---- inside the response subsystem ------------------------------------------------------------

// Frees a response record and its head buffer, telling nobody.
void free_response(http_response* response);

// http_start_write_response for responses the library made itself (status answers, files).
// With `owned` the writer frees the record wherever it does not take it over (request gone,
// connection closing, request already answered); the file sender keeps its record itself.
// 0 when queued, else the refusal of the call channel (an owned record is then freed).
int32_t start_write_response(http_server* server, int32_t request_id, http_response* response,
                             http_continue_write_cb on_continue_write, http_response_end_cb on_response_end,
                             void* user_data, bool owned);

// The loop-thread body of http_continue_write_buf for a request already looked up.
int32_t write_piece(http_request* request, uv_buf_t* piece);

// File sender hooks (file_send.cpp).  Until the writer attaches a file response, the file sender
// owns it; from then on the request does.
void file_send_attached(void* file_send);
// The request of a file response that was never attached is being released.
void file_send_request_gone(void* file_send);
// The connection's socket write waits for a peer that reads slowly (the transport's
// on_write_blocked, ctx the client): a file response being written gives back its read-ahead.
void _on_write_blocked(void* client);
