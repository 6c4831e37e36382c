// The writer (writer.cpp): response heads and pieces, 100 Continue, the keep-alive decision.
#pragma once

#include <stdint.h>

#include "portico.h"

struct http_client;

// A head that does not fit the connection's head buffer gets one of this size of its own.
#define HTTP_HEAD_BUF_SIZE 16384

// Writes 100 Continue for the client's current request; a response started meanwhile waits
// until it is out.  False when the transport refused it.
bool write_continue(http_client* client);

// http_start_write_response for responses the library made itself (status answers, files), and
// for the host's records.  With `owned` the writer frees the record wherever it does not take it
// over on the loop (request gone, connection closing, request already answered, head refused);
// the file sender keeps its record itself.  Never started inside the call: kept on the client
// while one of its callbacks is on the stack (run when the outermost returns), else queued for a
// later turn.  0 when kept or queued, else UV_ENOMEM or the refusal of the call channel, logged;
// the record is then still the caller's, owned or not.
int32_t start_write_response(http_server* server, int32_t request_id, http_response* response,
                             http_continue_write_cb on_continue_write, http_response_end_cb on_response_end,
                             void* user_data, bool owned);

// The loop-thread body of http_continue_write_buf for a request already looked up.
int32_t write_piece(http_request* request, uv_buf_t* piece);
// The next piece sent from an open file by the transport itself (writer.cpp): 0 when
// started, TRANSPORT_DECLINED when the caller must hand the bytes over with write_piece, else a
// transport refusal.
int32_t write_file_piece(http_request* request, int file, int64_t offset, uint32_t len);
