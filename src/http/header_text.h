// Reading header text: lines, white space, lists, decimals and byte ranges.
//
// There are two families of readers, and they differ on purpose.  The lenient ones fill the
// request record's fields (range_start, range_end, the framing facts): hosts have always been
// given what they read, so a value they cannot make sense of still yields the numbers they
// always yielded.  The strict ones serve the validators of file responses, which decide what is
// sent: a value that is not exactly well formed is not honoured there (the whole file goes), so
// that a malformed header can never splice the wrong bytes into an answer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "portico.h"

// Optional white space of a header value.
inline bool is_ows(char c) { return c == ' ' || c == '\t'; }
// `text` without the optional white space at either end.
std::string_view trim_ows(std::string_view text);
// The next line of `text` (LF or CRLF; the last line may end without either), which moves past it.
std::string_view next_line(std::string_view* text);

// ---- lenient: the request record's fields -------------------------------------------------

// Decimal digits up to the first non-digit; a number too large for 64 bits saturates.
int64_t read_number(const char* at, const char* end);
// A Content-Length value (white space around it allowed), or -1 when it is not only digits.
int64_t read_content_length(const char* value, size_t length);
// Whether a list element is `word`, in any case.
bool element_is(const char* at, size_t length, const char* word);

// A Range value as the request record reports it: the first two numbers, whatever the unit
// (end -1: none, or 0), and the N of a "-N" right after the "=" that the two numbers cannot
// tell from "N-" (-1: no such suffix; a length past 64 bits reads as the largest).
struct record_range {
  int64_t start;
  int64_t end;
  int64_t suffix;
};
record_range read_record_range(const char* value, size_t length);

// Calls fn with each element of a comma-separated list, without the white space around it.
template <class Fn>
void each_element(const char* value, size_t length, Fn fn) {
  const char* end = value + length;
  const char* p = value;
  while (p <= end) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    const char* a = p;
    const char* b = stop;
    while (a < b && is_ows(*a)) ++a;
    while (b > a && is_ows(b[-1])) --b;
    fn(a, static_cast<size_t>(b - a));
    p = stop + 1;
  }
}

// ---- strict: the validators of file responses ---------------------------------------------

// The last value of header `name` in the request's raw lines ("Name:value\r\n"), trimmed, or
// empty; *found tells an empty value from none.
std::string_view raw_header(const http_request* request, std::string_view name, bool* found);
// Decimal digits at the front of *s into *out, consumed; false without digits or past 64 bits.
bool read_decimal(std::string_view* s, int64_t* out);
// A single "bytes=" range: first and last (last -1: to the end), or a suffix of *suffix bytes
// (first -1).  False for lists of ranges, other units and malformed values.
bool read_byte_range(std::string_view value, int64_t* first, int64_t* last, int64_t* suffix);
