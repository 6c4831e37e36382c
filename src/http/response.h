// The response record's release (response.cpp) and what every holder of a response asks of it.
#pragma once

#include <stdint.h>

#include "portico.h"

// Where sent_pos stands when the whole response has been sent: the full length for a range.
inline int64_t end_target(const http_response* response) {
  return response->range_total != 0 ? response->range_total : response->content_length;
}
// Body bytes still to be handed to the transport.
inline int64_t bytes_due(const http_response* response) {
  return response->range_start + response->content_length - response->sent_pos;
}

// Releases a response with its request: tells on_response_end (0 when every body byte was
// handed to the transport, else 1) and frees the head buffer and the record.
void finish_response(http_response* response);

// Frees a response record and its head buffer, telling nobody.
void free_response(http_response* response);

// What a response's file_send points to: the record of the file sender that made it, which begins
// with these hooks.  Until the writer attaches the response to its request (attached), the sender
// owns the response; from then on the request does.  gone: the request of a response that was
// never attached is being released; the sender tells the host and frees the response itself.
struct response_owner {
  void (*attached)(response_owner* owner);
  void (*gone)(response_owner* owner);
};
