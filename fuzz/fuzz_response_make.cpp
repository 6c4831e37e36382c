// http_response_make over response records and buffer sizes built from the fuzzer's bytes.
//
// Besides memory safety (the head buffer is allocated with exactly its capacity, so one byte
// written past it is an ASan report), every result is checked against an independent model of
// the head: the exact bytes when the head fits, -1 and only whole lines when it does not, -1 and
// not a byte written for a record whose status or texts a head cannot carry.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "portico.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& expected, const char* got, size_t got_len) {
  fprintf(stderr, "fuzz_response_make: %s\nexpected (%zu bytes): %s\ngot (%zu bytes): %.*s\n", what,
          expected.size(), expected.c_str(), got_len, static_cast<int>(got_len), got);
  abort();
}

std::string number(long long v) {
  char text[32];
  snprintf(text, sizeof text, "%lld", v);
  return text;
}

// The head, line by line, as the record asks for it.
std::vector<std::string> model_lines(const http_response& r) {
  std::vector<std::string> lines;
  lines.push_back("HTTP/" + number(r.http_major) + "." + number(r.http_minor) + " " + number(r.status_code) + " " +
                  r.reason + "\r\n");
  if (r.content_type) lines.push_back(std::string("Content-Type: ") + r.content_type + "\r\n");
  if (r.range_start != 0 || r.range_end != 0) {
    lines.push_back("Content-Range: bytes " + number(r.range_start) + "-" + number(r.range_end) + "/" +
                    number(r.range_total) + "\r\n");
  }
  // 1xx and 204 never carry a length; a 304 only when it names the representation's.
  bool no_length = (r.status_code >= 100 && r.status_code < 200) || r.status_code == 204 ||
                   (r.status_code == 304 && r.content_length == 0);
  // A negative length is unknown: never written.
  if (!no_length && r.content_length >= 0) lines.push_back("Content-Length: " + number(r.content_length) + "\r\n");
  if (r.connection == 1) lines.push_back("Connection: keep-alive\r\n");
  if (r.connection == 2) lines.push_back("Connection: close\r\n");
  if (r.extra_headers) {
    for (const char* const* e = r.extra_headers; *e; ++e) {
      std::string text(*e);
      bool ends_crlf = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
      lines.push_back(ends_crlf ? text : text + "\r\n");
    }
  }
  lines.push_back("\r\n");
  return lines;
}

bool breaks_line(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A status outside 100-999, or a text that would end its line early (an extra line may bring its
// own final CR LF, and may not be empty: that would end the head).
bool refused(const http_response& r) {
  if (r.status_code < 100 || r.status_code > 999) return true;
  if (breaks_line(r.reason) || (r.content_type && breaks_line(r.content_type))) return true;
  if (r.extra_headers) {
    for (const char* const* e = r.extra_headers; *e; ++e) {
      std::string text(*e);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
      if (text.empty() || breaks_line(text)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  // Texts are C strings: an embedded NUL ends them, as it would for a host.
  std::string reason = in.ConsumeRandomLengthString(64);
  bool has_type = in.ConsumeBool();
  std::string content_type = has_type ? in.ConsumeRandomLengthString(64) : std::string();
  size_t extra_count = in.ConsumeIntegralInRange<size_t>(0, 40);
  std::vector<std::string> extras;
  for (size_t i = 0; i < extra_count && in.remaining_bytes() > 0; ++i)
    extras.push_back(in.ConsumeRandomLengthString(96));
  bool has_extras = in.ConsumeBool();
  std::vector<const char*> extra_ptrs;
  for (const std::string& e : extras) extra_ptrs.push_back(e.c_str());
  extra_ptrs.push_back(nullptr);

  http_response r;
  memset(&r, 0, sizeof r);
  r.http_major = in.ConsumeIntegral<int16_t>();
  r.http_minor = in.ConsumeIntegral<int16_t>();
  // Mostly a status a head can carry, so that the formatting is what gets explored.
  r.status_code = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(100, 999) : in.ConsumeIntegral<int32_t>();
  r.reason = reason.c_str();
  r.connection = in.ConsumeIntegral<uint8_t>();
  r.content_type = has_type ? content_type.c_str() : nullptr;
  // Small values are the common case; the extremes come from the full range.
  auto value = [&in]() -> int64_t {
    return in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(-2, 100000);
  };
  r.content_length = value();
  r.range_start = value();
  r.range_end = value();
  r.range_total = value();
  r.extra_headers = has_extras ? extra_ptrs.data() : nullptr;

  std::vector<std::string> lines = model_lines(r);
  std::string expected;
  for (const std::string& l : lines) expected += l;

  // Capacities around the exact size matter most: exactly full, one byte short, one to spare.
  size_t cap;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: cap = expected.size(); break;
    case 1: cap = expected.size() ? expected.size() - 1 : 0; break;
    case 2: cap = expected.size() + 1; break;
    case 3: cap = in.ConsumeIntegralInRange<size_t>(0, expected.size() + 16); break;
    default: cap = 16384; break;
  }
  char* base = static_cast<char*>(malloc(cap ? cap : 1));
  memset(base, 0x5a, cap ? cap : 1);
  uv_buf_t head = uv_buf_init(base, static_cast<unsigned int>(cap));
  const http_response before = r;

  int n = http_response_make(&head, &r);

  if (memcmp(&before, &r, sizeof r) != 0) fail("the record was changed", expected, base, 0);
  if (head.base != base || head.len != cap) fail("the buffer descriptor was changed", expected, base, 0);
  if (refused(r)) {
    if (n != -1)
      fail("a record with a bad status or text was not refused", expected, base,
           n < 0 ? 0 : static_cast<size_t>(n));
    for (size_t i = 0; i < cap; ++i) {
      if (base[i] != 0x5a) fail("a refused record wrote into the buffer", expected, base, cap);
    }
  } else if (expected.size() <= cap) {
    if (n < 0 || static_cast<size_t>(n) != expected.size())
      fail("wrong length for a head that fits", expected, base, n < 0 ? 0 : static_cast<size_t>(n));
    if (memcmp(base, expected.data(), expected.size()) != 0) fail("wrong head", expected, base, expected.size());
    if (expected.size() < cap && base[expected.size()] != '\0')
      fail("no NUL behind a head with room", expected, base, expected.size());
  } else {
    if (n != -1)
      fail("a head that does not fit was not refused", expected, base, n < 0 ? 0 : static_cast<size_t>(n));
    // What is in the buffer is the whole lines that fitted, in order.
    size_t written = 0;
    for (const std::string& l : lines) {
      if (written + l.size() > cap) break;
      written += l.size();
    }
    if (memcmp(base, expected.data(), written) != 0)
      fail("lines before the refusal differ", expected, base, written);
  }
  free(base);
  return 0;
}
