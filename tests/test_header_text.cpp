// The readers of header text: the lenient ones behind the request record's fields and the strict
// ones behind the file validators, side by side on the same values.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/header_text.h"

namespace {

// A Range value read both ways.  The record's reading always yields numbers (and keeps a "-N"
// aside, which its start cannot show); the strict reading honours a single well-formed
// "bytes=" range only.
struct RangeCase {
  const char* value;
  int64_t start, end, suffix;  // read_record_range
  bool strict_ok;
  int64_t first, last, strict_suffix;  // read_byte_range, when strict_ok
};

constexpr int64_t kMax = INT64_MAX;

const RangeCase kRanges[] = {
    {"bytes=0-99", 0, 99, -1, true, 0, 99, 0},
    {"bytes=100-", 100, -1, -1, true, 100, -1, 0},
    {"bytes=-500", 500, -1, 500, true, -1, 0, 500},
    // The record reads an end of 0 as none; the strict reading keeps the one byte.
    {"bytes=0-0", 0, -1, -1, true, 0, 0, 0},
    {"BYTES=1-2", 1, 2, -1, true, 1, 2, 0},
    {"bytes= 3-4 ", 3, 4, -1, true, 3, 4, 0},
    {"bytes=-99999999999999999999", kMax, -1, kMax, true, -1, 0, kMax},
    {"bytes=-0", 0, -1, 0, false, 0, 0, 0},
    {"bytes=-", 0, -1, -1, false, 0, 0, 0},
    {"bytes=5-3", 5, 3, -1, false, 0, 0, 0},
    {"bytes=0-1,5-6", 0, 1, -1, false, 0, 0, 0},
    {"bytes=1-2x", 1, 2, -1, false, 0, 0, 0},
    {"bytes=99999999999999999999-", kMax, -1, -1, false, 0, 0, 0},
    // Any unit for the record, none but bytes for the validators.
    {"items=0-9", 0, 9, -1, false, 0, 0, 0},
    {"items=-7", 7, -1, 7, false, 0, 0, 0},
    {"bytes = -7", 7, -1, 7, false, 0, 0, 0},
    // Digits before the "=" are the record's start; the suffix is what follows the "=".
    {"b1ytes=-5", 1, 5, 5, false, 0, 0, 0},
    {"bytes=x", 0, -1, -1, false, 0, 0, 0},
    {"", 0, -1, -1, false, 0, 0, 0},
};

TEST(HeaderText, RangeReadBothWays) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    std::string_view v(c.value);
    record_range r = read_record_range(v.data(), v.size());
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.suffix, c.suffix);
    int64_t first = 0, last = 0, suffix = 0;
    bool ok = read_byte_range(trim_ows(v), &first, &last, &suffix);
    EXPECT_EQ(ok, c.strict_ok);
    if (!ok || !c.strict_ok) continue;
    EXPECT_EQ(first, c.first);
    if (first >= 0) {
      EXPECT_EQ(last, c.last);
    } else {
      EXPECT_EQ(suffix, c.strict_suffix);
    }
  }
}

TEST(HeaderText, ContentLengthIsOnlyDigits) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"42", 42},  {" \t42 ", 42}, {"0", 0},   {"", -1},     {"  ", -1},
      {"4 2", -1}, {"+1", -1},     {"-1", -1}, {"0x10", -1}, {"99999999999999999999", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "'");
    EXPECT_EQ(read_content_length(c.value, strlen(c.value)), c.want);
  }
}

// Lines end at LF with or without a CR before it; the last may end without either.
TEST(HeaderText, LinesAndWhiteSpace) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb", {"a", "b"}}, {"a\r\nb\r\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\r\nb", {"a\r", "b"}},
      {"\r\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view rest(c.text);
    std::vector<std::string> got;
    while (!rest.empty()) got.emplace_back(next_line(&rest));
    EXPECT_EQ(got, c.lines);
  }
  EXPECT_EQ(trim_ows(" \t a b \t"), "a b");
  EXPECT_EQ(trim_ows(" \t "), "");
  EXPECT_EQ(trim_ows("\ra\n"), "\ra\n");
}

// The last line of a name wins, any case, its value trimmed; a name that only begins like it,
// a value past raw_headers_len, or no raw text at all find nothing.
TEST(HeaderText, RawHeaderFindsTheLastLine) {
  std::string raw = "Range:bytes=0-1\r\nRanges:x\r\nrange: \tbytes=-5 \r\nHost:h\r\nX:tail";
  http_request request{};
  request.raw_headers = raw.data();
  request.raw_headers_len = static_cast<int32_t>(raw.size());
  bool found = false;
  EXPECT_EQ(raw_header(&request, "Range", &found), "bytes=-5");
  EXPECT_TRUE(found);
  EXPECT_EQ(raw_header(&request, "X", &found), "tail");
  EXPECT_TRUE(found);
  EXPECT_EQ(raw_header(&request, "Rang", &found), "");
  EXPECT_FALSE(found);
  request.raw_headers_len = static_cast<int32_t>(raw.find("range:"));
  EXPECT_EQ(raw_header(&request, "Range", &found), "bytes=0-1");
  request.raw_headers = nullptr;
  EXPECT_EQ(raw_header(&request, "Range", &found), "");
  EXPECT_FALSE(found);
}

TEST(HeaderText, ListElements) {
  std::string value = " close ,, Keep-Alive\t,x";
  std::vector<std::string> got;
  each_element(value.data(), value.size(), [&](const char* at, size_t n) { got.emplace_back(at, n); });
  EXPECT_EQ(got, (std::vector<std::string>{"close", "", "Keep-Alive", "x"}));
  EXPECT_TRUE(element_is("KEEP-alive", 10, "keep-alive"));
  EXPECT_FALSE(element_is("keep-aliv", 9, "keep-alive"));
}

}  // namespace
