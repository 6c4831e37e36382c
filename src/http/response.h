// Responses: what the other subsystems may call.
#pragma once

#include "portico.h"

struct stat;

struct http_client;

#define HTTP_HEAD_BUF_SIZE 16384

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

// Writes 100 Continue for the client's current request; a response started meanwhile waits
// until it is out.  False when the transport refused it.
bool write_continue(http_client* client);

// ---- inside the response subsystem ------------------------------------------------------------

// What keeps a status line or a record's header texts out of a head (http_response_make refuses
// the record): null when nothing does, else the fault in words for a log line.  A null reason is
// an empty reason phrase.
const char* status_line_fault(int32_t status_code, const char* reason);
const char* head_text_fault(const http_response* response);

// Frees a response record and its head buffer, telling nobody.
void free_response(http_response* response);

// http_start_write_response for responses the library made itself (status answers, files), and
// for the host's records.  With `owned` the writer frees the record wherever it does not take it
// over on the loop (request gone, connection closing, request already answered, head refused);
// the file sender keeps its record itself.  0 when queued, else UV_ENOMEM or the refusal of the
// call channel, logged; the record is then still the caller's, owned or not.
int32_t start_write_response(http_server* server, int32_t request_id, http_response* response,
                             http_continue_write_cb on_continue_write, http_response_end_cb on_response_end,
                             void* user_data, bool owned);

// The loop-thread body of http_continue_write_buf for a request already looked up.
int32_t write_piece(http_request* request, uv_buf_t* piece);
// The next piece sent from an open file by the transport itself (writer.cpp): 0 when
// started, TRANSPORT_DECLINED when the caller must hand the bytes over with write_piece, else a
// transport refusal.
int32_t write_file_piece(http_request* request, int file, int64_t offset, uint32_t len);

// The server's cache of open file descriptors (file_cache.cpp), loop thread only.  take: the
// descriptor cached for `path` when the path still names the file it has open (stat fills *st),
// held until released; else -1.  put: the cache takes over `fd` (held once by the caller); false
// leaves it the caller's.  stop closes the sweep timer; free closes every descriptor.
int file_cache_take(http_server* server, const char* path, struct stat* st);
bool file_cache_put(http_server* server, const char* path, int fd, const struct stat& st);
void file_cache_release(http_server* server, int fd);
void file_cache_stop(http_server* server);
void file_cache_free(http_server* server);

// What a response's file_send points to: the record of the file sender that made it, which begins
// with these hooks.  Until the writer attaches the response to its request (attached), the sender
// owns the response; from then on the request does.  gone: the request of a response that was
// never attached is being released; the sender tells the host and frees the response itself.
struct response_owner {
  void (*attached)(response_owner* owner);
  void (*gone)(response_owner* owner);
};

// ---- file-response headers and Date (file_headers.cpp) --------------------------------------

// What the validators are made from: the open descriptor's size query.
struct file_facts {
  int64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  uint64_t ino;
};

// The conditional and range headers of a request, copied on the loop thread so that the answer
// can be decided wherever the file's facts become known.  Made only when validators are on.
struct file_query {
  bool conditional;     // a GET or HEAD: If-None-Match and If-Modified-Since apply
  char* if_none_match;  // the value, or null
  bool has_ims;         // If-Modified-Since held a valid date
  int64_t if_modified_since;
  bool has_range;  // a single byte range worth honouring
  int64_t first;   // -1: a suffix of `suffix` bytes
  int64_t last;    // -1: to the end
  int64_t suffix;
  char* if_range;  // the value, or null (only kept with a range)
};

// The range of a request as its record has it (range_start, range_end), and the N of a
// "bytes=-N" that the record cannot express (-1: none).  Decides only without validators.
struct file_range {
  int64_t start;
  int64_t end;
  int64_t suffix;
};

// The status of a file response (200, 206 or 304) and its body span.
struct file_answer {
  int32_t status;
  int64_t first;
  int64_t length;
};

file_query* file_query_make(const http_request* request);
void file_query_free(file_query* query);
// With a null query, the request's range decides as it always did, a suffix read as one.
file_answer file_answer_decide(const file_query* query, const file_range& want, const file_facts& facts);
void format_http_date(int64_t seconds, char out[32]);
void format_etag(const file_facts& facts, char out[64]);
// The server table's media type for the file name's extension (not NUL-terminated: *len bytes),
// or null.
const char* media_type_of(http_server* server, const char* path, size_t* len);
// The head of a response the server writes: http_response_make's text plus the Date line.
int server_head_make(http_server* server, uv_buf_t* head, const http_response* response);

// Options 32.. of a server and of a connection (the option switch calls these).
int32_t file_option_set(http_server* server, int32_t option, const void* value, int32_t length);
int32_t file_option_get(http_server* server, int32_t option, void* value, int32_t* length);
int32_t next_file_option_set(http_client* client, int32_t option, const void* value, int32_t length);
int32_t next_file_option_get(http_client* client, int32_t option, void* value, int32_t* length);
// The connection's socket write waits for a peer that reads slowly (the transport's
// on_write_blocked, ctx the client): a file response being written gives back its read-ahead.
void file_send_write_blocked(void* client);
