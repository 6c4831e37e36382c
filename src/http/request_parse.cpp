// Request parsing: the parser callbacks that build one http_request per message, capture the
// well-known headers, keep the raw header text and call the host's request handler.
//
// The parser hands a token (the target, a header name, a header value) over in two pieces when
// it straddles two blocks: the first piece ends exactly at the end of one block and the second
// begins exactly at the start of the next.  Such pieces are joined, so that what the host sees
// does not depend on where the network cut the stream.
//
// Pipelined requests are taken one at a time: a message that begins while the current request is
// still unanswered waits, unparsed, until that request has been released.
#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/alloc.h"
#include "http/body.h"
#include "http/client.h"
#include "http/header_text.h"
#include "http/http_server.h"
#include "http/limits.h"
#include "http/request.h"

namespace {
enum token_kind : int32_t { TOKEN_NONE = 0, TOKEN_URL = 1, TOKEN_FIELD = 2, TOKEN_VALUE = 3 };

http_client* client_of(http_parser* parser) { return list_entry(parser, http_client, parser); }

// Notes the piece's kind and tells whether it continues the previous piece.
bool continues_token(http_client* client, token_kind kind, const char* at, size_t length) {
  bool joined = client->last_token == kind && at == client->parse_begin;
  client->token_end = at + length;
  client->last_token = at + length == client->parse_end ? kind : TOKEN_NONE;
  return joined;
}

// Method numbers of the request record; the installed parser numbers four more in the middle
// (BIND to ACL) and a few after PURGE, none of which are accepted.
int32_t record_method(unsigned parser_method) {
  if (parser_method <= HTTP_UNLOCK) return static_cast<int32_t>(parser_method);
  if (parser_method >= HTTP_REPORT && parser_method <= HTTP_PURGE) return static_cast<int32_t>(parser_method) - 4;
  return -1;
}

struct capture_row {
  const char* name;
  size_t length;
};
// The first seven rows are the request record's captures; the rest only decide the framing.
const capture_row kCaptures[] = {
    {"Host", 4},        {"Range", 5},         {"Cookie", 6},          {"Referer", 7},
    {"Connection", 10}, {"Content-Type", 12}, {"Content-Length", 14}, {"Transfer-Encoding", 17},
    {"Expect", 6},
};
constexpr int32_t kRowHost = 0;
constexpr int32_t kRowLength = 6;
constexpr int32_t kCaptureCount = sizeof kCaptures / sizeof kCaptures[0];

// The head is refused with the status its answer carries (when refused heads are answered); the
// first refusal of the connection counts.  -1, what the parser callbacks return for it.
int refuse_with(http_client* client, uint16_t status) {
  if (client->refusal == 0) client->refusal = status;
  return -1;
}

bool is_hex(unsigned char c) { return isxdigit(c) != 0; }
// unreserved and sub-delims: what a reg-name is made of besides percent-encoded bytes.
bool is_name_char(unsigned char c) { return isalnum(c) || (c != '\0' && strchr("-._~!$&'()*+,;=", c) != nullptr); }

// A Host value is host[:port]: an IP-literal in brackets (an IPv6 address, or IPvFuture), or a
// reg-name (an IPv4 address is one), then an optional port of digits.  Anything else could name
// another host to whatever reads the value after us (a proxy, the host's virtual hosts).
bool valid_host(const char* value, size_t length) {
  const char* p = value;
  const char* end = value + length;
  while (p < end && is_ows(*p)) ++p;
  while (end > p && is_ows(end[-1])) --end;
  if (p < end && *p == '[') {
    const char* close = static_cast<const char*>(memchr(p, ']', static_cast<size_t>(end - p)));
    if (!close || close == p + 1) return false;
    const char* in = p + 1;
    if (*in == 'v' || *in == 'V') {
      const char* q = in + 1;
      while (q < close && is_hex(static_cast<unsigned char>(*q))) ++q;
      if (q == in + 1 || q >= close || *q != '.' || q + 1 == close) return false;
      for (++q; q < close; ++q)
        if (!is_name_char(static_cast<unsigned char>(*q)) && *q != ':') return false;
    } else {
      char text[64];
      size_t n = static_cast<size_t>(close - in);
      if (n >= sizeof text || memchr(in, '%', n)) return false;
      memcpy(text, in, n);
      text[n] = '\0';
      unsigned char addr[16];
      if (uv_inet_pton(AF_INET6, text, addr) != 0) return false;
    }
    p = close + 1;
  } else {
    while (p < end && *p != ':') {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '%') {
        if (end - p < 3 || !is_hex(static_cast<unsigned char>(p[1])) || !is_hex(static_cast<unsigned char>(p[2])))
          return false;
        p += 3;
        continue;
      }
      if (!is_name_char(c)) return false;
      ++p;
    }
  }
  if (p == end) return true;
  if (*p != ':') return false;
  for (++p; p < end; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Takes note of what a header says about the framing and the connection; false refuses the
// request (framing that a proxy in front could read differently).
bool note_framing(http_client* client, int32_t row, const char* value, size_t length) {
  auto& head = client->head;
  switch (row) {
    case kRowHost:
      if (valid_host(value, length)) return true;
      refuse_with(client, 400);
      return false;
    case 4:
      each_element(value, length, [&](const char* at, size_t n) {
        if (element_is(at, n, "close")) head.close_token = true;
        if (element_is(at, n, "keep-alive")) head.keepalive_token = true;
      });
      return true;
    case kRowLength: {
      int64_t v = read_content_length(value, length);
      if ((head.length_lines > 1 && v != head.length) || v < 0) {
        refuse_with(client, 400);
        return false;
      }
      if (head.length_lines == 1) head.length = v;
      return true;
    }
    case 7: {
      head.coding_seen = true;
      bool chunked = false;
      each_element(value, length, [&](const char* at, size_t n) { chunked = element_is(at, n, "chunked"); });
      head.chunked_last = chunked;
      return true;
    }
    case 8:
      each_element(value, length, [&](const char* at, size_t n) {
        if (element_is(at, n, "100-continue")) head.expects_continue = true;
      });
      return true;
    default: return true;
  }
}

bool capture(http_client* client, http_request* request, int32_t row, const char* value, size_t length) {
  if (!note_framing(client, row, value, length)) return false;
  switch (row) {
    case 0:
      if (!replace_text(request, &request->host, value, length)) return false;
      break;
    case 1: {
      record_range range = read_record_range(value, length);
      request->range_start = range.start;
      request->range_end = range.end;
      request_range_suffix(request) = range.suffix;
      break;
    }
    case 2:
      if (!replace_text(request, &request->cookie, value, length)) return false;
      break;
    case 3:
      if (!replace_text(request, &request->referer, value, length)) return false;
      break;
    case 4:
      if (length == 10 && memcmp(value, "Keep-Alive", 10) == 0)
        request->connection = 1;
      else if (length == 5 && memcmp(value, "Close", 5) == 0)
        request->connection = 2;
      break;
    case 5:
      if (!replace_text(request, &request->content_type, value, length)) return false;
      break;
    case 6:
      request->content_length = client->parser.content_length == ULLONG_MAX ? 0 : client->parser.content_length;
      break;
    default: break;
  }
  return true;
}

// Runs the capture of a value that reached the end of a block, now that no more of it can come.
// False refuses the request.
bool flush_capture(http_client* client) {
  if (!client->capture_pending) return true;
  client->capture_pending = false;
  http_request* request = client->request;
  if (!request || !request->raw_headers) return true;
  const char* value = request->raw_headers + client->token_start;
  size_t length = static_cast<size_t>(request->raw_headers_len - 2 - client->token_start);
  return capture(client, request, client->capture_row, value, length);
}

}  // namespace

namespace {
int on_message_begin(http_parser* parser) {
  http_client* client = client_of(parser);
  client->last_token = TOKEN_NONE;
  // The message before did not keep the connection alive: nothing may follow it.
  if (client->end_of_connection) return -1;
  if (client->request) {
    http_request* current = client->request;
    if (current->response && current->response->request == current && !client->detached) {
      // The writer has its response and releases it when it ends: it stops being current.
      client->request = nullptr;
      client->detached = current;
    } else {
      // Unanswered, it could no longer be named once another request is current: the new one
      // waits until this one has been answered and released, so that nothing is dropped.
      if (client->recv == RECV_HEAD || client->recv == RECV_AWAITING) recv_to(client, RECV_PAUSED_HEAD);
      if (client->recv == RECV_BODY || client->recv == RECV_BODY_STOPPED) recv_to(client, RECV_PAUSED_BODY);
      http_parser_pause(parser, 1);
      return 0;
    }
  }
  return begin_request(client);
}

int on_url(http_parser* parser, const char* at, size_t length) {
  http_client* client = client_of(parser);
  http_request* request = client->request;
  bool joined = continues_token(client, TOKEN_URL, at, length);
  if (!joined) client->head_begin = at;
  if (!request) return 0;
  // A method the parser knows but the request record has no number for.
  if (record_method(parser->method) < 0) return refuse_with(client, 501);
  size_t old = joined && request->url ? strlen(request->url) : 0;
  // Answered refusals keep targets well below the head cap: a long one is answered 414, not 431.
  if (client->server->limits.error_responses && old + length > limits_target_cap(client))
    return refuse_with(client, 414);
  if (joined && request->url) {
    char* url = alloc_text(request, old + length + 1);
    if (!url) return -1;
    memcpy(url, request->url, old);
    memcpy(url + old, at, length);
    url[old + length] = '\0';
    free_text(request, request->url);
    request->url = url;
  } else {
    if (!replace_text(request, &request->url, at, length)) return -1;
  }
  return 0;
}

int on_header_field(http_parser* parser, const char* at, size_t length) {
  http_client* client = client_of(parser);
  http_request* request = client->request;
  bool joined = continues_token(client, TOKEN_FIELD, at, length);
  // Known from the end of the request line on: checked before anything that comes after it.
  if (parser->http_major != 1) return refuse_with(client, 505);
  // The installed parser lets white space and other bytes into a name.
  for (size_t i = 0; i < length; ++i)
    if (!is_tchar(static_cast<unsigned char>(at[i]))) return refuse_with(client, 400);
  client->head.last_cb = TOKEN_FIELD;
  client->head.gap_from = at + length;
  client->head.gap_break = false;
  if (!request) return 0;
  if (!flush_capture(client)) return -1;
  request->header_index = -1;
  if (joined && request->raw_headers) {
    request->raw_headers_len -= 1;  // the ":" after the first piece
  } else {
    client->token_start = request->raw_headers_len;
  }
  if (!raw_append(request, at, length, ":", 1)) return -1;
  const char* name = request->raw_headers + client->token_start;
  size_t name_len = static_cast<size_t>(request->raw_headers_len - 1 - client->token_start);
  for (int32_t row = 0; row < kCaptureCount; ++row) {
    if (name_len == kCaptures[row].length && strncasecmp(name, kCaptures[row].name, name_len) == 0) {
      request->header_index = row;
      break;
    }
  }
  return 0;
}

int on_header_value(http_parser* parser, const char* at, size_t length) {
  http_client* client = client_of(parser);
  http_request* request = client->request;
  bool joined = continues_token(client, TOKEN_VALUE, at, length);
  if (!joined) {
    // A value after a line end that followed its name continues a folded line (the parser
    // hands such a continuation over as a value of its own, or as the whole value).
    auto& head = client->head;
    const char* from = head.gap_from ? head.gap_from : client->parse_begin;
    if (head.gap_break || (at > from && memchr(from, '\n', static_cast<size_t>(at - from))))
      return refuse_with(client, 400);
  }
  client->head.last_cb = TOKEN_VALUE;
  if (!request) return 0;
  if (joined && request->raw_headers) {
    request->raw_headers_len -= 2;  // the CR LF after the first piece
  } else {
    if (!flush_capture(client)) return -1;
    if (request->header_index == kRowHost && ++client->head.host_lines > 1) return refuse_with(client, 400);
    if (request->header_index == kRowLength) ++client->head.length_lines;
    client->capture_row = request->header_index;
    request->header_index = -1;
    client->token_start = request->raw_headers_len;
  }
  if (!raw_append(request, at, length, "\r\n", 2)) return -1;
  // A value that reaches the end of the block may go on in the next one: capture it whole.
  client->capture_pending = client->capture_row >= 0 && client->capture_row < kCaptureCount;
  if (at + length != client->parse_end && !flush_capture(client)) return -1;
  return 0;
}

// The head as a whole: one framing of the body, the Host line, and what it asks of the connection.
// False refuses it: 400, or 501 for a body whose last coding is one the library cannot decode.
bool framing_accepted(http_client* client, http_parser* parser) {
  auto& head = client->head;
  if (head.coding_seen && head.length_lines > 0) return refuse_with(client, 400) == 0;
  if (head.coding_seen && !head.chunked_last) return refuse_with(client, 501) == 0;
  bool http11 = parser->http_major > 1 || (parser->http_major == 1 && parser->http_minor >= 1);
  if (head.host_lines > 1 || (http11 && head.host_lines != 1)) return refuse_with(client, 400) == 0;
  uint16_t& flags = request_flags(client->request);
  if (head.close_token || (!http11 && !head.keepalive_token)) flags |= REQUEST_ASKS_CLOSE;
  bool body_follows = head.coding_seen || (head.length_lines > 0 && head.length > 0);
  if (http11 && head.expects_continue && body_follows) flags |= REQUEST_EXPECTS_CONTINUE;
  return true;
}

// The parser counts the bytes of a head when a block has been parsed; within the block, the head
// goes on to the end of its last token.  A host may allow fewer than the parser's 80 KiB.
bool head_too_long(http_client* client) {
  if (client->max_head_bytes == 0) return false;
  uint64_t bytes = client->parser.nread;
  if (client->token_end) {
    if (client->head_begin)
      bytes = static_cast<uint64_t>(client->token_end - client->head_begin);  // began in this block
    else
      bytes += static_cast<uint64_t>(client->token_end - client->parse_begin);
  }
  if (bytes <= client->max_head_bytes) return false;
  http_log_internal(0, "request head longer than %u bytes", static_cast<unsigned>(client->max_head_bytes));
  refuse_with(client, 431);
  return true;
}

// The parser ends a message that changes protocol (Upgrade with Connection: upgrade, or CONNECT)
// at its head, or after its body, and nothing after it is HTTP: the connection carries no further
// request and closes after the answer unless that answer switches.  A message without a body of
// its own (CONNECT never has one) may become a tunnel; one with a body is served as an ordinary
// request, and what follows its body is dropped.
void note_upgrade(http_client* client, http_parser* parser) {
  uint16_t& flags = request_flags(client->request);
  flags |= REQUEST_ASKS_CLOSE;
  bool body = (parser->flags & F_CHUNKED) || (parser->content_length > 0 && parser->content_length != ULLONG_MAX);
  if (parser->method == HTTP_CONNECT || !body) {
    flags |= REQUEST_UPGRADE;
    flags &= static_cast<uint16_t>(~REQUEST_EXPECTS_CONTINUE);  // no body is held back for a 100
  }
}

// An HTTP/2 stream's head comes as the HTTP/1.1 text its session wrote from the stream's fields;
// the request says the version the peer spoke.  A body without a length was framed as chunked by
// the session, whose line (the head's last) the peer never sent.
void stream_request_head(http_client* client, http_request* request) {
  static const char kCodingLine[] = "transfer-encoding:chunked\r\n";
  constexpr int32_t kLen = sizeof kCodingLine - 1;
  request->http_major = 2;
  request->http_minor = 0;
  if (!client->body_chunked || !request->raw_headers || request->raw_headers_len < kLen) return;
  char* last = request->raw_headers + request->raw_headers_len - kLen;
  if (memcmp(last, kCodingLine, kLen) != 0) return;
  request->raw_headers_len -= kLen;
  *last = '\0';
}

int on_headers_complete(http_parser* parser) {
  http_client* client = client_of(parser);
  client->last_token = TOKEN_NONE;
  client->head.last_cb = TOKEN_NONE;
  // A head without header lines has its version checked here (see on_header_field).
  if (parser->http_major != 1) return refuse_with(client, 505);
  if (!flush_capture(client)) return -1;
  http_request* request = client->request;
  if (!request) return 0;
  if (head_too_long(client)) return -1;
  limits_head_done(client);
  int32_t method = record_method(parser->method);
  if (method < 0) return refuse_with(client, 501);
  if (!framing_accepted(client, parser)) return -1;
  if (parser->upgrade) note_upgrade(client, parser);
  request->method = static_cast<uint32_t>(method);
  request->http_major = parser->http_major;
  request->http_minor = parser->http_minor;
  client->body_chunked = (parser->flags & F_CHUNKED) != 0;
  if (client->h2_stream) stream_request_head(client, request);

  // Head mode reads nothing more once the head is complete (the handler may start body mode).
  if (client->recv == RECV_HEAD) recv_to(client, RECV_AWAITING);
  http_server* server = client->server;
  // From here the host holds a request of this connection: the cap no longer closes it to make room.
  client_busy(client);
  if (server->on_request) {
    http_log_internal(3, "call request");
    client_hold(client);
    int refused = server->on_request(request);
    client_release(client);
    // Any value the parser treats as a failure: 1 and 2 would only mean "no body" to it.
    if (refused != 0) return -1;
  }
  request_to(request, REQ_ACCEPTED);
  return 0;
}

int on_message_complete(http_parser* parser) {
  http_client* client = client_of(parser);
  client->last_token = TOKEN_NONE;
  http_log_internal(3, "message complete");
  // The flags still describe this message here; without strict mode the parser would start a new
  // message after one that ends the connection.
  if (!http_should_keep_alive(parser)) client->end_of_connection = true;
  // The parser returns right after this message: what follows is not parsed again.
  if (parser->upgrade) client->upgraded = true;
  http_request* request = client->request;
  if (!request) return 0;
  client->body_complete = true;
  // A request being answered keeps the writer's states.
  if (!request->response) request_to(request, REQ_COMPLETE);
  body_message_complete(client, request);
  return 0;
}

const http_parser_settings kSettings = {
    on_message_begin,     // on_message_begin
    on_url,               // on_url
    nullptr,              // on_status: a request parser never calls it
    on_header_field,      // on_header_field
    on_header_value,      // on_header_value
    on_headers_complete,  // on_headers_complete
    on_body,              // on_body
    on_message_complete,  // on_message_complete
    nullptr,              // on_chunk_header
    nullptr,              // on_chunk_complete
};
}  // namespace

extern "C" PORTICO_API int32_t http_request_parse(const char* data, int32_t len, http_client* client) {
  if (!client || !client->server || len < 0 || (len > 0 && !data)) {
    http_log_internal(0, "http_request_parse, invalid arguments, len=%d", static_cast<int>(len));
    return -1;
  }
  // Zero bytes would tell the parser that the stream ended.
  if (len == 0) return 0;
  // Past a message that changed protocol, the bytes are the tunnel's.
  if (client->upgraded) return tunnel_bytes(client, data, static_cast<size_t>(len)) ? 0 : 1;
  if (recv_paused(client)) {
    // Held behind a message that waits: keep these bytes after the others.
    char* grown = static_cast<char*>(
        heap_realloc(client->pipelined, client->pipelined_len + static_cast<size_t>(len)));
    if (!grown) return 1;  // the waiting bytes stay the client's, freed with it
    client->pipelined = grown;
    memcpy(client->pipelined + client->pipelined_len, data, static_cast<size_t>(len));
    client->pipelined_len += static_cast<uint32_t>(len);
    return 0;
  }
  client_hold(client);
  client->parse_begin = data;
  client->parse_end = data + len;
  size_t consumed = http_parser_execute(&client->parser, &kSettings, data, static_cast<size_t>(len));
  // The parser stops at the end of an upgrading message; the rest of the block comes first in
  // its tunnel.
  if (client->upgraded && consumed < static_cast<size_t>(len) && HTTP_PARSER_ERRNO(&client->parser) == HPE_OK) {
    if (tunnel_bytes(client, data + consumed, static_cast<size_t>(len) - consumed))
      consumed = static_cast<size_t>(len);
  }
  // The bytes after a header name went on to the end of this block: the next block continues them.
  if (client->head.last_cb != TOKEN_NONE) {
    const char* from = client->head.gap_from ? client->head.gap_from : data;
    const char* end = data + consumed;
    if (from < end && memchr(from, '\n', static_cast<size_t>(end - from))) client->head.gap_break = true;
    client->head.gap_from = nullptr;
  }
  int32_t result = consumed == static_cast<size_t>(len) && HTTP_PARSER_ERRNO(&client->parser) == HPE_OK ? 0 : 1;
  // Both marks point into this block only.
  client->head_begin = nullptr;
  client->token_end = nullptr;
  // An unfinished head is held in memory: it may not grow past the host's cap either.
  // The parser is paused only by a message that waits behind the current request.
  bool paused = HTTP_PARSER_ERRNO(&client->parser) == HPE_PAUSED;
  if (result == 0 && client->request && client->request->state == REQ_HEAD && head_too_long(client)) {
    result = 1;
  }
  if (paused) {
    // The parser took the first byte of the waiting message; the rest is parsed on resumption.
    size_t rest = static_cast<size_t>(len) - consumed;
    if (rest > 0) {
      client->pipelined = static_cast<char*>(heap_alloc(rest));
      if (client->pipelined) {
        memcpy(client->pipelined, data + consumed, rest);
        client->pipelined_len = static_cast<uint32_t>(rest);
      }
    }
    result = client->pipelined || rest == 0 ? 0 : 1;
  }
  client->parse_begin = nullptr;
  client->parse_end = nullptr;
  if (client->continue_due) {
    if (result == 0) send_continue_if_due(client);
    client->continue_due = false;
  }
  client_release(client);
  return result;
}
