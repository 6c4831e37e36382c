// The text of a response head (head_format.cpp): its checks, and the head the server writes.
#pragma once

#include <stdint.h>

#include "portico.h"

// What keeps a status line or a record's header texts out of a head (http_response_make refuses
// the record): null when nothing does, else the fault in words for a log line.  A null reason is
// an empty reason phrase.
const char* status_line_fault(int32_t status_code, const char* reason);
const char* head_text_fault(const http_response* response);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), for the Date line and Last-Modified.
void format_http_date(int64_t seconds, char out[32]);
// The head of a response the server writes: http_response_make's text plus the Date line.
int server_head_make(http_server* server, uv_buf_t* head, const http_response* response);
