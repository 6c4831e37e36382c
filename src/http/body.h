// Request body delivery (body.cpp): from inside the parse to the host, then the end.
#pragma once

#include <http_parser.h>
#include <stddef.h>
#include <stdint.h>

struct http_client;
struct http_request;

// Writes 100 Continue when the current request expects it, reception has started and nothing of
// its body has come nor of its answer gone.
void send_continue_if_due(http_client* client);
// Parser callback owned by body reception.
int on_body(http_parser* parser, const char* at, size_t length);
// Tells the host the end of the current body once (status as on_recv_end hears it); when the host
// returns non-zero, the request is answered with `answer` and `reason` (answer 0: not at all).
// While the request's REQUEST_END_DEFERRED is set the end is only noted (the first one counts).
void report_body_end(http_client* client, http_request* request, int32_t status, int32_t answer,
                     const char* reason);
// The later turn of a reception start: ends holding the request's body end and tells the end
// noted meanwhile, if any.
void report_deferred_end(http_client* client, http_request* request);
// Reception has just started: the kept body bytes first, then the end if the message is already over.
void deliver_early(http_client* client, http_request* request);
// Bytes after a message that changed protocol: handed raw to the tunnel's reader, kept until it
// starts reading, or dropped when the request is not a tunnel's (its connection closes after the
// answer).  False when they could not be kept (no memory): the connection must go.
bool tunnel_bytes(http_client* client, const char* at, size_t length);
// The message of the current request is complete: reports the end of a body whose last byte
// did not (a chunked body, a body without bytes, pieces the host did not take).
void body_message_complete(http_client* client, http_request* request);
