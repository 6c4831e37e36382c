// The request record: what request parsing, the writer and the host-facing calls share.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "portico.h"

struct http_client;

// What the library knows of a request besides its record.
enum request_flag : uint16_t {
  REQUEST_ASKS_CLOSE = 1,        // Connection: close, or HTTP/1.0 without keep-alive
  REQUEST_EXPECTS_CONTINUE = 2,  // HTTP/1.1 with Expect: 100-continue and a body to come
  REQUEST_BODY_SEEN = 4,         // a byte of the body arrived
  REQUEST_CONTINUE_SENT = 8,     // 100 Continue was sent (or its moment has passed)
  REQUEST_CLOSES = 16,           // the connection closes after this request's response
  REQUEST_RECV_STARTED = 32,     // the host started reception (http_start_recv_buf): once per request
  REQUEST_END_DEFERRED = 64,     // a body end is noted, not reported, until a later turn reports it
  REQUEST_BODY_REFUSED = 128,    // on_recv_data refused the rest of the body: nothing more is read
  REQUEST_UPGRADE = 256,         // the request asks to change protocol (Upgrade, or CONNECT): set by the parse
  REQUEST_TUNNEL = 512,          // its 101 (or 2xx to CONNECT) went out: the connection carries raw bytes
};
uint16_t& request_flags(http_request* request);

// The body end noted while REQUEST_END_DEFERRED is set (the first one counts): what report_body_end
// was asked to tell, told from a later turn.
struct deferred_end {
  bool due;
  int16_t answer;  // the library's answer when on_recv_end returns non-zero (200 or 500); 0: none
  int32_t status;
};
deferred_end& request_deferred_end(http_request* request);

// The N of the last Range value's "-N" (the last N bytes), read with the record's range by the
// parse; -1 when that value had none.  Meaningful only while range_start is not -1.
int64_t& request_range_suffix(http_request* request);

// The public state (REQ_*), written only here.  Reception moves it 0 -> 1 -> 2 (1 again with
// every body piece, 5 for an instant when the body is in); the writer 3 -> 4 -> 5.  Reception
// stops writing it once the request has a response.  Asserts the step.
void request_to(http_request* request, int32_t state);

// Makes the client's current request for a message that begins.  -1: no memory for the record.
int32_t begin_request(http_client* client);
// Releases a request, its strings and its attached response (whose end callback is told).
void free_request(http_request* request);
// The live request with this id that is the current request of a listed client, or null.
http_request* find_request(http_server* server, int32_t request_id);
// A zero-filled request standing in for one that no longer exists.
void placeholder_request(http_request* out, int32_t id, void* user_data);
// Tells an end callback (of a response or of a body) -1 through a placeholder request: the call
// it belongs to found no request, or the request went before the call could act.  Null is ignored.
template <typename EndCb>
void tell_gone(EndCb on_end, int32_t id, void* user_data) {
  if (!on_end) return;
  http_request placeholder;
  placeholder_request(&placeholder, id, user_data);
  on_end(&placeholder, -1);
}

// Every failure of an answering call ends here, whichever thread or turn found it (its log line is
// written where it was found), and the result is always -1.  A caller still waiting on its call
// hears only that, and nothing changed; one that already heard 0 (a twin's later turn) hears -1
// through the end callback: with `request` where the request lives and may be answered again,
// else through a placeholder.  An unknown id on the loop thread is told both ways, as the
// interface has always done.
template <typename EndCb>
int32_t answer_failed(EndCb on_end, http_request* request, void* user_data, bool caller_heard_0,
                      bool unknown_request) {
  assert(!(request && unknown_request) && "an unknown id has no request to tell");
  if (!caller_heard_0 && !unknown_request) return -1;
  if (!request)
    tell_gone(on_end, 0, user_data);
  else if (on_end)
    on_end(request, -1);
  return -1;
}

// A character of an HTTP token (a header name, a method): letters, digits and !#$%&'*+-.^_`|~.
inline bool is_tchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The record's strings (url, host, cookie, referer, content_type, raw_headers) live inside the
// record's block while they fit and on the heap otherwise; their address tells which, so a
// string is freed only through free_text (or with the record) and never moved between the two.
// copy_text/alloc_text: null when no memory is left.  replace_text and raw_append: false then
// (replace_text leaves the field empty; raw_append leaves the text as it was).
char* alloc_text(http_request* request, size_t size);
char* copy_text(http_request* request, const char* at, size_t length);
void free_text(http_request* request, char* text);
bool replace_text(http_request* request, char** field, const char* at, size_t length);
bool raw_append(http_request* request, const char* at, size_t length, const char* sep, int32_t sep_len);
