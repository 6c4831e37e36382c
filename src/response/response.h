// Responses: what the other subsystems may call.
#pragma once

#include "portico.h"

#define HTTP_HEAD_BUF_SIZE 16384

// Releases a response with its request: tells on_response_end (0 when every body byte was
// handed to the transport, else 1) and frees the head buffer and the record.
void finish_response(http_response* response);
// A zero-filled request standing in for one that no longer exists.
void placeholder_request(http_request* out, int32_t id, void* user_data);
