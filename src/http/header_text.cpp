// Reading header text (see header_text.h for why there are two families of readers).
#include "http/header_text.h"

#include <ctype.h>
#include <strings.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a suffix range: its digits up to the end of `s` or the first non-digit; a length
// past 64 bits asks for more than any file has and reads as the largest.  False without digits.
bool read_suffix_length(std::string_view* s, int64_t* out) {
  // The digits are counted first because read_decimal leaves *s untouched when it fails, so an
  // overlong number has to be removed here.
  size_t digits = 0;
  while (digits < s->size() && is_digit((*s)[digits])) ++digits;
  if (digits == 0) return false;
  // With at least one digit present, a false return can only mean overflow.
  if (!read_decimal(s, out)) {
    *out = INT64_MAX;
    s->remove_prefix(digits);
  }
  return true;
}

// The N of "-N" right after the "=" of a Range value, or -1.  The unit is not examined, as the
// record's range does not: whatever stands before the "=".
int64_t record_suffix(std::string_view v) {
  v = trim_ows(v);
  size_t eq = v.find('=');
  // Without an "=" the whole value is examined, so a bare "-5" also gives 5.
  if (eq != std::string_view::npos) v.remove_prefix(eq + 1);
  while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
  if (v.empty() || v.front() != '-') return -1;
  v.remove_prefix(1);
  int64_t n = 0;
  return read_suffix_length(&v, &n) ? n : -1;
}

}  // namespace

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view next_line(std::string_view* text) {
  size_t eol = text->find('\n');
  // With no LF left, eol is npos and substr takes the whole rest.
  std::string_view line = text->substr(0, eol);
  *text = eol == std::string_view::npos ? std::string_view() : text->substr(eol + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

int64_t read_number(const char* at, const char* end) {
  int64_t value = 0;
  for (; at < end && isdigit(static_cast<unsigned char>(*at)); ++at) {
    int digit = *at - '0';
    // Tested before multiplying, as signed overflow is undefined: 922337203685477580 followed by 7
    // just fits, followed by 8 it saturates.
    if (value > (INT64_MAX - digit) / 10) return INT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

int64_t read_content_length(const char* value, size_t length) {
  const char* end = value + length;
  while (value < end && is_ows(*value)) ++value;
  while (end > value && is_ows(end[-1])) --end;
  // Blank values, signs and lists such as "5, 5" give -1, but a digit string past 64 bits gives
  // INT64_MAX.
  if (value == end) return -1;
  for (const char* p = value; p < end; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
  return read_number(value, end);
}

bool element_is(const char* at, size_t length, const char* word) {
  // Comparing lengths first keeps strncasecmp inside the element, which has no NUL of its own.
  return length == strlen(word) && strncasecmp(at, word, length) == 0;
}

record_range read_record_range(const char* value, size_t length) {
  const char* end = value + length;
  const char* start = value;
  while (start < end && !isdigit(static_cast<unsigned char>(*start))) ++start;
  // Without a digit, start moves to the last character, where read_number yields 0.
  if (start == end && length > 0) start = end - 1;
  const char* dash = start < end ? start + 1 : end;
  while (dash < end && *dash != '-') ++dash;
  record_range r;
  r.start = read_number(start, end);
  r.end = dash < end ? read_number(dash + 1, end) : 0;
  // "bytes=500-" and "bytes=-500" both end up as start 500, end -1; only suffix (-1 against 500)
  // separates them.
  if (r.end == 0) r.end = -1;
  r.suffix = record_suffix(std::string_view(value, length));
  return r;
}

std::string_view raw_header(const http_request* request, std::string_view name, bool* found) {
  *found = false;
  std::string_view value;
  if (!request->raw_headers) return value;
  std::string_view all(request->raw_headers, static_cast<size_t>(request->raw_headers_len));
  while (!all.empty()) {
    size_t eol = all.find("\r\n");
    std::string_view line = all.substr(0, eol);
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 2);
    // The size test keeps the index in range, and the colon must follow the name directly, so
    // "Range" does not match "Range-Unit:".
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      // The scan goes on after a match, so a later duplicate replaces this value. The view points
      // into raw_headers and lives no longer than that text.
      value = trim_ows(line.substr(name.size() + 1));
      *found = true;
    }
  }
  return value;
}

bool read_decimal(std::string_view* s, int64_t* out) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < s->size() && is_digit((*s)[i]); ++i) {
    int digit = (*s)[i] - '0';
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i == 0) return false;
  // Both *s and *out change only on success: "12-" gives 12 and leaves "-".
  s->remove_prefix(i);
  *out = v;
  return true;
}

bool read_byte_range(std::string_view v, int64_t* first, int64_t* last, int64_t* suffix) {
  if (v.size() < 6 || strncasecmp(v.data(), "bytes=", 6) != 0) return false;
  v.remove_prefix(6);
  while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
  if (v.find(',') != std::string_view::npos) return false;
  while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '-') {
    v.remove_prefix(1);
    // Leftover text and a zero length are refused, while an overlong suffix is accepted as
    // INT64_MAX.
    if (!read_suffix_length(&v, suffix) || !v.empty() || *suffix == 0) return false;
    *first = -1;
    return true;
  }
  if (!read_decimal(&v, first) || v.empty() || v.front() != '-') return false;
  v.remove_prefix(1);
  *last = -1;
  // "0-99" gives 0 and 99. "10-5" is refused after both outputs were written, so they count only
  // when the result is true.
  if (!v.empty() && (!read_decimal(&v, last) || !v.empty() || *last < *first)) return false;
  return true;
}
