// The text of a response head: status line, the header lines the record asks for, empty line.
#include <limits.h>
#include <string.h>

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "http/head_format.h"
#include "http/http_server.h"
#include "platform/platform_libc.h"
#include "portico.h"

namespace {

// Writes whole lines into a fixed buffer.  A line goes in only when every one of its characters
// fits; the NUL behind it is stored only where room is left and is never counted.
struct head_writer {
  char* buf;
  size_t cap;
  size_t used;

  bool line(std::initializer_list<std::string_view> parts) {
    size_t len = 0;
    for (std::string_view p : parts) len += p.size();
    if (len > cap - used) return false;
    for (std::string_view p : parts) {
      memcpy(buf + used, p.data(), p.size());
      used += p.size();
    }
    if (used < cap) buf[used] = '\0';
    return true;
  }
};

// A signed decimal number, as "%lld" writes it, without the cost of a formatted print.
struct decimal {
  char text[24];
  size_t len;
  explicit decimal(long long v) : len(static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text)) {}
  operator std::string_view() const { return std::string_view(text, len); }
};

// An empty view that still points somewhere: memcpy is never handed a null source.
std::string_view text_or_empty(const char* s) { return std::string_view(s ? s : ""); }

// 1xx and 204 never describe a body; an empty 304 would claim an empty representation.
bool length_forbidden(const http_response* response) {
  int32_t s = response->status_code;
  return (s >= 100 && s < 200) || s == 204 || (s == 304 && response->content_length == 0);
}

// One pass over the text (find_first_of would search the set once per character of it).
bool has_line_break(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

// A text that ends a line early would let the host's data write header lines (or a body) of its
// own: every text of a head stays on its line.  Texts end at their NUL, so a NUL cannot hide inside.
const char* status_line_fault(int32_t status_code, const char* reason) {
  if (status_code < 100 || status_code > 999) return "status outside 100-999";
  if (reason && has_line_break(reason)) return "CR or LF in the reason";
  return nullptr;
}

const char* head_text_fault(const http_response* response) {
  if (const char* fault = status_line_fault(response->status_code, response->reason)) return fault;
  if (response->content_type && has_line_break(response->content_type)) return "CR or LF in the content type";
  if (response->extra_headers) {
    for (const char* const* entry = response->extra_headers; *entry; ++entry) {
      std::string_view text(*entry);
      // The one line end a line may bring is its own final CR LF; an empty line would end the head.
      if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
      if (text.empty() || has_line_break(text)) return "an empty extra header line, or CR or LF in one";
    }
  }
  return nullptr;
}

extern "C" PORTICO_API int http_response_make(uv_buf_t* head, const http_response* response) {
  if (!head || !head->base || !response || head_text_fault(response)) return -1;
  head_writer w{head->base, head->len, 0};
  const std::string_view crlf("\r\n");

  if (!w.line({"HTTP/", decimal(response->http_major), ".", decimal(response->http_minor), " ",
               decimal(response->status_code), " ", text_or_empty(response->reason), crlf}))
    return -1;
  if (response->content_type && !w.line({"Content-Type: ", response->content_type, crlf})) return -1;
  if ((response->range_start != 0 || response->range_end != 0) &&
      !w.line({"Content-Range: bytes ", decimal(response->range_start), "-", decimal(response->range_end), "/",
               decimal(response->range_total), crlf}))
    return -1;
  // A negative length is an unknown one: no line states it (the writer frames such a body itself).
  if (!length_forbidden(response) && response->content_length >= 0 &&
      !w.line({"Content-Length: ", decimal(response->content_length), crlf}))
    return -1;
  if (response->connection == 1 && !w.line({"Connection: keep-alive\r\n"})) return -1;
  if (response->connection == 2 && !w.line({"Connection: close\r\n"})) return -1;
  if (response->extra_headers) {
    for (const char* const* entry = response->extra_headers; *entry; ++entry) {
      std::string_view text(*entry);
      bool ends_crlf = text.size() >= 2 && text.substr(text.size() - 2) == crlf;
      if (!(ends_crlf ? w.line({text}) : w.line({text, crlf}))) return -1;
    }
  }
  if (!w.line({crlf})) return -1;
  if (w.used > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<int>(w.used);
}

namespace {
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

void format_http_date(int64_t seconds, char out[32]) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  // Day and month names from a table: strftime would follow the host's locale.
  snprintf(out, 32, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
           kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
// The Date line is formatted when the second changes, not per response: the check is a clock
// read, the formatting a few hundred nanoseconds a second at most.
std::string_view date_line(http_server* server) {
  int64_t second = platform_wall_seconds();
  if (second != server->date_second || !server->date_text[0]) {
    char date[32];
    format_http_date(second, date);
    snprintf(server->date_text, sizeof server->date_text, "Date: %s\r\n", date);
    server->date_second = second;
  }
  return std::string_view(server->date_text);
}
}  // namespace

int server_head_make(http_server* server, uv_buf_t* head, const http_response* response) {
  int n = http_response_make(head, response);
  if (n <= 0 || !server || !server->date_header) return n;
  std::string_view date = date_line(server);
  if (static_cast<size_t>(n) + date.size() > head->len) return -1;
  // Right behind the status line, where readers of a head look for it first.
  char* eol = static_cast<char*>(memchr(head->base, '\n', static_cast<size_t>(n)));
  if (!eol) return -1;
  size_t at = static_cast<size_t>(eol + 1 - head->base);
  memmove(head->base + at + date.size(), head->base + at, static_cast<size_t>(n) - at);
  memcpy(head->base + at, date.data(), date.size());
  size_t total = static_cast<size_t>(n) + date.size();
  if (total < head->len) head->base[total] = '\0';
  return static_cast<int>(total);
}
