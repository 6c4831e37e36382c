// What a file response says about its file (file_headers.cpp): media types, validators,
// conditional and ranged answers, and the file options.
#pragma once

#include <stdint.h>

#include "portico.h"

struct http_client;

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
void format_etag(const file_facts& facts, char out[64]);
// The server table's media type for the file name's extension (not NUL-terminated: *len bytes),
// or null.
const char* media_type_of(http_server* server, const char* path, size_t* len);

// Options 32.. of a server and of a connection (the option switch calls these).
int32_t file_option_set(http_server* server, int32_t option, const void* value, int32_t length);
int32_t file_option_get(http_server* server, int32_t option, void* value, int32_t* length);
int32_t next_file_option_set(http_client* client, int32_t option, const void* value, int32_t length);
int32_t next_file_option_get(http_client* client, int32_t option, void* value, int32_t* length);
