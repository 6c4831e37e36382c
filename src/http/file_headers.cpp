// What a file response says about its file: the media type by extension, the validators
// (Last-Modified, ETag), the answer to conditional and ranged requests, and the file options.
//
// Everything here is off until the host turns it on; a server that never sets these options
// formats exactly the heads it always did.  The conditional inputs are copied from the request on
// the loop thread, so that the decision can be taken on the thread pool right after the size
// query of the open descriptor: the validators then describe exactly the bytes that are sent.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string_view>

#include "base/alloc.h"
#include "http/conn.h"
#include "http/file_headers.h"
#include "http/header_text.h"
#include "http/http_server.h"
#include "http/request.h"
#include "platform/platform_libc.h"

namespace {

// Hosts ask for this table with a null value; text types carry their charset, since a browser
// otherwise guesses one.
const char kBuiltinTypes[] =
    "html text/html; charset=utf-8\n"
    "htm text/html; charset=utf-8\n"
    "css text/css; charset=utf-8\n"
    "js text/javascript; charset=utf-8\n"
    "mjs text/javascript; charset=utf-8\n"
    "json application/json\n"
    "txt text/plain; charset=utf-8\n"
    "md text/markdown; charset=utf-8\n"
    "csv text/csv; charset=utf-8\n"
    "xml application/xml\n"
    "svg image/svg+xml\n"
    "png image/png\n"
    "jpg image/jpeg\n"
    "jpeg image/jpeg\n"
    "gif image/gif\n"
    "webp image/webp\n"
    "avif image/avif\n"
    "ico image/vnd.microsoft.icon\n"
    "pdf application/pdf\n"
    "wasm application/wasm\n"
    "mp3 audio/mpeg\n"
    "mp4 video/mp4\n"
    "webm video/webm\n"
    "ogg audio/ogg\n"
    "wav audio/wav\n"
    "woff font/woff\n"
    "woff2 font/woff2\n"
    "zip application/zip\n"
    "gz application/gzip\n";

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A value given as `length` bytes, or up to its NUL when length is negative.
std::string_view text_value(const void* value, int32_t length) {
  const char* text = static_cast<const char*>(value);
  return length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
}

char* copy_value(std::string_view text) {
  char* out = static_cast<char*>(heap_alloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Lines separated by LF or CRLF (empty ones skipped), each a token, then `sep`, then (when
// need_value) at least one byte, with no control characters anywhere.
bool valid_lines(std::string_view text, char sep, bool need_value) {
  while (!text.empty()) {
    std::string_view line = next_line(&text);
    if (line.empty()) continue;
    size_t at = line.find(sep);
    if (at == 0 || at == std::string_view::npos || (need_value && at + 1 == line.size())) return false;
    for (size_t i = 0; i < at; ++i)
      if (!is_tchar(static_cast<unsigned char>(line[i]))) return false;
    if (has_control(line)) return false;
  }
  return true;
}

// One "ext type" line per entry; a table the lookup could misread is refused whole.
bool valid_type_table(std::string_view text) { return valid_lines(text, ' ', true); }

// Header lines "Name: value" with a token name and no control characters, so that no host text
// can end the head early or smuggle a line in.
bool valid_header_lines(std::string_view text) { return valid_lines(text, ':', false); }

int month_of(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch; false for anything
// else, which a conditional request then ignores.
bool parse_http_date(std::string_view s, int64_t* out) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT" || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':')
    return false;
  bool day_ok = false;
  for (const char* d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
  int month = month_of(s.substr(8, 3));
  if (!day_ok || month < 0) return false;
  auto two = [&](size_t at, int* v) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  int mday, y1, y2, hh, mm, ss;
  if (!two(5, &mday) || !two(12, &y1) || !two(14, &y2) || !two(17, &hh) || !two(20, &mm) || !two(23, &ss))
    return false;
  if (mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 60) return false;
  struct tm tm = {};
  tm.tm_year = y1 * 100 + y2 - 1900;
  tm.tm_mon = month;
  tm.tm_mday = mday;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  *out = static_cast<int64_t>(timegm(&tm));
  return true;
}

// Whether `list` (an If-None-Match value) names `etag`; the weak comparison, as caches revalidate
// with whatever tag they were given.
bool tag_list_matches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
      list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') return true;
    if (list.size() >= 2 && list.substr(0, 2) == "W/") list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(0, close + 1) == etag) return true;
    list.remove_prefix(close + 1);
  }
  return false;
}

}  // namespace

void format_etag(const file_facts& facts, char out[64]) {
  // Changes with any rewrite in place (size or time) and with a replacement by rename (inode).
  unsigned long long ns = static_cast<unsigned long long>(facts.mtime_sec) * 1000000000ull +
                          static_cast<unsigned long long>(facts.mtime_nsec);
  snprintf(out, 64, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(facts.ino),
           static_cast<unsigned long long>(facts.size), ns);
}

file_query* file_query_make(const http_request* request) {
  file_query* q = zalloc<file_query>();
  if (!q) return nullptr;
  // Only reads are answered conditionally: the validators mean nothing to other methods.
  q->conditional = request->method == HTTP_GET || request->method == HTTP_HEAD;
  bool found = false;
  std::string_view v = raw_header(request, "If-None-Match", &found);
  if (found && q->conditional) q->if_none_match = copy_value(v);
  v = raw_header(request, "If-Modified-Since", &found);
  if (found && q->conditional) q->has_ims = parse_http_date(v, &q->if_modified_since);
  std::string_view range = raw_header(request, "Range", &found);
  if (found) q->has_range = read_byte_range(range, &q->first, &q->last, &q->suffix);
  v = raw_header(request, "If-Range", &found);
  if (found && q->has_range) q->if_range = copy_value(v);
  return q;
}

void file_query_free(file_query* q) {
  if (!q) return;
  free(q->if_none_match);
  free(q->if_range);
  free(q);
}

file_answer file_answer_decide(const file_query* q, const file_range& want, const file_facts& f) {
  file_answer a = {200, 0, f.size};
  if (!q) {
    // Without validators: the request's range fields as the parser read them, and a suffix as
    // the last bytes of the file (all of it when it is shorter).  "bytes=-0" asks for nothing,
    // which cannot be answered with a range: the whole file goes, as with validators.
    if (want.suffix >= 0) {
      if (want.suffix == 0 || f.size == 0) return a;
      int64_t first = want.suffix < f.size ? f.size - want.suffix : 0;
      return {206, first, f.size - first};
    }
    if (want.start != -1) {
      int64_t last = want.end;
      if (last == -1 || last >= f.size) last = f.size - 1;
      if (want.start >= 0 && want.start <= last) a = {206, want.start, last - want.start + 1};
    }
    return a;
  }
  char etag[64];
  format_etag(f, etag);
  if (q->if_none_match) {
    if (tag_list_matches(q->if_none_match, etag)) return {304, 0, 0};
  } else if (q->has_ims && f.mtime_sec <= q->if_modified_since) {
    return {304, 0, 0};
  }
  if (!q->has_range || f.size == 0) return a;
  if (q->if_range) {
    // A strong match only: a range of a changed file must never be spliced onto an older copy.
    std::string_view ir(q->if_range);
    int64_t date = 0;
    bool same = ir.front() == '"' ? ir == etag : parse_http_date(ir, &date) && date == f.mtime_sec;
    if (!same) return a;
  }
  int64_t first = q->first;
  int64_t last = q->last;
  if (first == -1) {
    first = q->suffix < f.size ? f.size - q->suffix : 0;
    last = f.size - 1;
  }
  if (last == -1 || last >= f.size) last = f.size - 1;
  // A range that starts past the end is not answered with a 416 here: the whole file goes, as
  // a server may always ignore a Range.
  if (first > last) return a;
  return {206, first, last - first + 1};
}

const char* media_type_of(http_server* server, const char* path, size_t* len) {
  const char* table = server->mime_types;
  if (!table) return nullptr;
  const char* name = strrchr(path, '/');
  name = name ? name + 1 : path;
  const char* dot = strrchr(name, '.');
  if (!dot || dot == name || dot[1] == '\0') return nullptr;
  std::string_view ext(dot + 1);
  std::string_view rest(table);
  while (!rest.empty()) {
    std::string_view line = next_line(&rest);
    size_t space = line.find(' ');
    if (space != ext.size() || strncasecmp(line.data(), ext.data(), ext.size()) != 0) continue;
    *len = line.size() - space - 1;
    return line.data() + space + 1;
  }
  return nullptr;
}

int32_t file_option_set(http_server* server, int32_t option, const void* value, int32_t length) {
  switch (option) {
    case HTTP_OPT_MIME_TYPES: {
      std::string_view text = value ? text_value(value, length) : std::string_view(kBuiltinTypes);
      if (!valid_type_table(text)) return -1;
      char* copy = text.empty() ? nullptr : copy_value(text);
      if (!text.empty() && !copy) return -1;
      free(server->mime_types);
      server->mime_types = copy;
      return 0;
    }
    case HTTP_OPT_FILE_VALIDATORS:
    case HTTP_OPT_DATE: {
      if (!value || (length >= 0 && length < 4)) return -1;
      uint32_t v;
      memcpy(&v, value, 4);
      (option == HTTP_OPT_DATE ? server->date_header : server->file_validators) = v != 0;
      return 0;
    }
    default: return -1;
  }
}

int32_t file_option_get(http_server* server, int32_t option, void* value, int32_t* length) {
  if (!value || !length) return -1;
  uint32_t v;
  switch (option) {
    case HTTP_OPT_MIME_TYPES: {
      v = 0;
      for (const char* c = server->mime_types; c && *c; ++c) v += *c == '\n';
      if (server->mime_types && *server->mime_types && server->mime_types[strlen(server->mime_types) - 1] != '\n')
        ++v;
      break;
    }
    case HTTP_OPT_FILE_VALIDATORS: v = server->file_validators; break;
    case HTTP_OPT_DATE: v = server->date_header; break;
    default: return -1;
  }
  memcpy(value, &v, 4);
  *length = 4;
  return 0;
}

int32_t next_file_option_set(http_client* client, int32_t option, const void* value, int32_t length) {
  char** slot = option == HTTP_OPT_NEXT_FILE_CONTENT_TYPE ? &client->next_file_type : &client->next_file_headers;
  if (option != HTTP_OPT_NEXT_FILE_CONTENT_TYPE && option != HTTP_OPT_NEXT_FILE_HEADERS) return -1;
  char* copy = nullptr;
  if (value) {
    std::string_view text = text_value(value, length);
    bool ok = option == HTTP_OPT_NEXT_FILE_HEADERS ? valid_header_lines(text) : !text.empty() && !has_control(text);
    if (!ok) return -1;
    copy = copy_value(text);
    if (!copy) return -1;
  }
  free(*slot);
  *slot = copy;
  return 0;
}

int32_t next_file_option_get(http_client* client, int32_t option, void* value, int32_t* length) {
  if (!length) return -1;
  const char* text = option == HTTP_OPT_NEXT_FILE_CONTENT_TYPE ? client->next_file_type : client->next_file_headers;
  if (option != HTTP_OPT_NEXT_FILE_CONTENT_TYPE && option != HTTP_OPT_NEXT_FILE_HEADERS) return -1;
  int32_t n = text ? static_cast<int32_t>(strlen(text)) : 0;
  // The length is reported always; the text (with its NUL) only where it fits.
  if (value && *length > n) memcpy(value, text ? text : "", static_cast<size_t>(n) + 1);
  *length = n;
  return 0;
}
