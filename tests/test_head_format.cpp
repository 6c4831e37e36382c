// http_response_make: exact bytes of response heads, and the bounds of the caller's buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "portico.h"

namespace {

// Checks the formatter of response heads by filling a record, formatting it into a buffer
// prefilled with '#', and comparing the result byte for byte. Two tables of cases drive the
// parameterised tests: one pairs a change to the base record with the exact head expected, the
// other lists changes that must be refused. The '#' fill is what exposes a stray write, whether
// past the capacity or during a refusal. The remaining tests vary the buffer's capacity, pass null
// arguments, and check the record that http_create_response hands out.
http_response base_response() {
  http_response r;
  // Fields a case leaves alone stay 0 or null, so an untouched record yields "Content-Length: 0"
  // and no Content-Type, Content-Range or Connection line.
  memset(&r, 0, sizeof r);
  r.http_major = 1;
  r.http_minor = 1;
  r.status_code = 200;
  r.reason = "OK";
  return r;
}

// Formats into a buffer of `cap` bytes; returns the result and the bytes written.
int make(const http_response& r, size_t cap, std::string* out) {
  // The spare byte keeps data() pointing at real storage even when cap is 0.
  std::vector<char> buf(cap + 1, '#');
  uv_buf_t head = uv_buf_init(buf.data(), static_cast<unsigned int>(cap));
  int n = http_response_make(&head, &r);
  EXPECT_EQ(head.base, buf.data());  // the descriptor is not changed
  EXPECT_EQ(head.len, cap);
  // A result of -1 gives an empty string; cast to size_t unguarded, it would become a huge length.
  if (out) out->assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

struct HeadCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; arrays they point the
  // record at must outlive the call.
  void (*fill)(http_response*);
  const char* expected;
};

// A line may come without its ending or with one CRLF, which is not doubled, and needs no colon.
// The null ends the list, so "X-After" must not appear in the output.
const char* kExtraMixed[] = {"X-One: 1", "X-Two: 2\r\n", "R", nullptr, "X-After: never"};
const char* kExtraEmpty[] = {nullptr};

// Each expected text also fixes the order of the lines: status, Content-Type, Content-Range,
// Content-Length, Connection, then the extra lines. A non-zero range_start or range_end brings out
// Content-Range, while range_total alone does not. Connection values other than 1 and 2 write no
// line, and status 100 carries no Content-Length.
const HeadCase kCases[] = {
    {"status_only", [](http_response* r) { r->status_code = 404, r->reason = "Not Found"; },
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
    {"content_type", [](http_response* r) { r->content_type = "text/plain", r->content_length = 5; },
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
    {"content_range",
     [](http_response* r) {
       // Both range ends are inclusive: 100 to 199 is 199 - 100 + 1 = 100 bytes, the
       // content_length set here.
       r->status_code = 206, r->reason = "Partial", r->range_start = 100, r->range_end = 199, r->range_total = 1000,
       r->content_length = 100;
     },
     "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\n"},
    {"range_end_only", [](http_response* r) { r->range_end = 9, r->range_total = 10, r->content_length = 10; },
     "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n"},
    {"range_0_0_with_total_writes_none", [](http_response* r) { r->range_total = 1000, r->content_length = 1; },
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n"},
    {"connection_0", [](http_response* r) { r->connection = 0; }, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"connection_1", [](http_response* r) { r->connection = 1; },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    {"connection_2", [](http_response* r) { r->connection = 2; },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    {"connection_3", [](http_response* r) { r->connection = 3; }, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"extra_lines", [](http_response* r) { r->extra_headers = kExtraMixed; },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-One: 1\r\nX-Two: 2\r\nR\r\n\r\n"},
    {"extra_lines_empty_array", [](http_response* r) { r->extra_headers = kExtraEmpty; },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"negative_numbers",
     [](http_response* r) {
       // Numbers are printed signed as they stand: -5, the separating dash and -6 make "-5--6".
       // Only the negative content_length drops its line.
       r->http_major = -1, r->http_minor = -2, r->content_length = -4, r->range_start = -5, r->range_end = -6,
       r->range_total = -7;
     },
     "HTTP/-1.-2 200 OK\r\nContent-Range: bytes -5--6/-7\r\n\r\n"},
    // Any negative length is an unknown one: no line states it, also for a 304.
    {"unknown_length_minus_one", [](http_response* r) { r->content_length = -1; }, "HTTP/1.1 200 OK\r\n\r\n"},
    {"unknown_length_lowest", [](http_response* r) { r->content_length = INT64_MIN; }, "HTTP/1.1 200 OK\r\n\r\n"},
    {"unknown_length_304", [](http_response* r) { r->status_code = 304, r->content_length = -1; },
     "HTTP/1.1 304 OK\r\n\r\n"},
    {"lowest_status", [](http_response* r) { r->status_code = 100, r->reason = "Continue"; },
     "HTTP/1.1 100 Continue\r\n\r\n"},
    {"highest_status", [](http_response* r) { r->status_code = 999; },
     "HTTP/1.1 999 OK\r\nContent-Length: 0\r\n\r\n"},
    {"null_reason_is_empty", [](http_response* r) { r->reason = nullptr; },
     "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n"},
    {"tab_in_reason", [](http_response* r) { r->reason = "O\tK"; },
     "HTTP/1.1 200 O\tK\r\nContent-Length: 0\r\n\r\n"},
    {"large_numbers",
     [](http_response* r) {
       // The extremes of int64_t give the longest numbers a field can print: 20 characters for the
       // lowest, sign included, and 19 for the highest.
       r->content_length = INT64_MAX, r->range_start = INT64_MIN, r->range_end = 1, r->range_total = 2;
     },
     "HTTP/1.1 200 OK\r\nContent-Range: bytes -9223372036854775808-1/2\r\n"
     "Content-Length: 9223372036854775807\r\n\r\n"},
    {"every_line",
     [](http_response* r) {
       // Static because the record keeps only a pointer to the array, which is read after this
       // lambda has returned.
       static const char* extra[] = {"Cache-Control: no-store", nullptr};
       r->status_code = 206, r->reason = "The server has fulfilled the partial GET request for the resource",
       r->content_type = "application/octet-stream", r->range_start = 100, r->range_end = 199,
       r->range_total = 1000, r->content_length = 100, r->connection = 2, r->extra_headers = extra;
     },
     "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource\r\n"
     "Content-Type: application/octet-stream\r\nContent-Range: bytes 100-199/1000\r\n"
     "Content-Length: 100\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"},
};

class HeadFormat : public ::testing::TestWithParam<HeadCase> {};

// Records whose status or texts would break the head apart (a line of the host's data becoming a
// header line, or the body): refused, and not a byte of the buffer written.
struct RefusedCase {
  const char* name;
  // No expected text goes with it: every case here must give -1 and leave the buffer as it was.
  void (*fill)(http_response*);
};

const char* kExtraInjected[] = {"X-A: 1\r\nX-Injected: 1", nullptr};
// A lone LF does not count as a line ending, unlike the CRLF that kExtraMixed may carry.
const char* kExtraLoneLf[] = {"X-Lone: 3\n", nullptr};
const char* kExtraCrInside[] = {"X-A: 1\rX-B: 2", nullptr};
// The empty entry would become the blank line that ends the head, turning "body" into body bytes.
// The valid entry before it shows that the whole list is checked before anything is written.
const char* kExtraEmpty2[] = {"X-A: 1", "", "body", nullptr};
const char* kExtraBareCrlf[] = {"\r\n", nullptr};
// One trailing CRLF is accepted as the line's own ending; a second would end the head early.
const char* kExtraTwoEnds[] = {"X-A: 1\r\n\r\n", nullptr};

// Statuses 99 and 1000 lie just outside the range whose ends, 100 and 999, are accepted in kCases.
// A content type may not even end in CRLF, though an extra line may.
const RefusedCase kRefused[] = {
    {"status_0", [](http_response* r) { r->status_code = 0; }},
    {"status_99", [](http_response* r) { r->status_code = 99; }},
    {"status_1000", [](http_response* r) { r->status_code = 1000; }},
    {"status_99999", [](http_response* r) { r->status_code = 99999; }},
    {"status_negative", [](http_response* r) { r->status_code = -200; }},
    {"reason_crlf", [](http_response* r) { r->reason = "OK\r\nX-Injected: 1"; }},
    {"reason_lf", [](http_response* r) { r->reason = "OK\n"; }},
    {"reason_cr", [](http_response* r) { r->reason = "O\rK"; }},
    {"content_type_crlf", [](http_response* r) { r->content_type = "text/plain\r\nX-Injected: 1"; }},
    {"content_type_trailing_crlf", [](http_response* r) { r->content_type = "text/plain\r\n"; }},
    {"extra_crlf_inside", [](http_response* r) { r->extra_headers = kExtraInjected; }},
    {"extra_lone_lf", [](http_response* r) { r->extra_headers = kExtraLoneLf; }},
    {"extra_cr_inside", [](http_response* r) { r->extra_headers = kExtraCrInside; }},
    {"extra_empty_line", [](http_response* r) { r->extra_headers = kExtraEmpty2; }},
    {"extra_bare_crlf", [](http_response* r) { r->extra_headers = kExtraBareCrlf; }},
    {"extra_two_line_ends", [](http_response* r) { r->extra_headers = kExtraTwoEnds; }},
};

class HeadFormatRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HeadFormatRefused, NothingWritten) {
  http_response r = base_response();
  GetParam().fill(&r);
  // Each of these heads would fit in 256 bytes, so -1 can only come from the check of the record,
  // not from lack of room.
  std::vector<char> buf(256, '#');
  uv_buf_t head = uv_buf_init(buf.data(), static_cast<unsigned int>(buf.size()));
  EXPECT_EQ(http_response_make(&head, &r), -1);
  // Comparing the whole buffer matters because a head that merely runs out of room does leave its
  // earlier lines behind.
  EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#'));
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HeadFormatRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_P(HeadFormat, ExactBytes) {
  const HeadCase& c = GetParam();
  http_response r = base_response();
  c.fill(&r);
  http_response before = r;
  std::string out;
  int n = make(r, 16384, &out);
  EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
  EXPECT_EQ(out, c.expected);
  // This compares the pointers in the record, not the texts they point to.
  EXPECT_EQ(memcmp(&before, &r, sizeof r), 0);  // the record is only read
}

INSTANTIATE_TEST_SUITE_P(Cases, HeadFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

// A head that needs exactly the capacity fits (no room for a NUL is needed); one byte less is -1,
// at every cut, including cuts inside the status line and the final empty line.
TEST(HeadFormatBounds, ExactCapacityAndEveryShorterBuffer) {
  http_response r = base_response();
  r.content_type = "text/html";
  // With the optional lines all present, the shrinking capacity below cuts through each kind of
  // line in turn.
  r.range_start = 1, r.range_end = 2, r.range_total = 3, r.content_length = 2, r.connection = 1;
  static const char* extra[] = {"X-A: b", nullptr};
  r.extra_headers = extra;
  std::string full;
  int n = make(r, 16384, &full);
  ASSERT_GT(n, 0);

  // The extra byte lies outside the capacity given to the formatter and serves as a sentinel.
  std::vector<char> buf(static_cast<size_t>(n) + 1, '#');
  uv_buf_t exact = uv_buf_init(buf.data(), static_cast<unsigned int>(n));
  EXPECT_EQ(http_response_make(&exact, &r), n);
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), full);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '#');  // nothing written past the capacity, no NUL

  // Runs down to capacity 0, where the sentinel is the buffer's only byte.
  for (int cap = n - 1; cap >= 0; --cap) {
    std::vector<char> small(static_cast<size_t>(cap) + 1, '#');
    uv_buf_t head = uv_buf_init(small.data(), static_cast<unsigned int>(cap));
    ASSERT_EQ(http_response_make(&head, &r), -1) << "capacity " << cap;
    EXPECT_EQ(small[static_cast<size_t>(cap)], '#') << "wrote past capacity " << cap;
  }
}

// With room to spare, the text is NUL-terminated behind the head (not counted in the length).
TEST(HeadFormatBounds, NulStoredWhenRoomIsLeft) {
  http_response r = base_response();
  // The base head takes 17 + 19 + 2 = 38 bytes (status line, "Content-Length: 0" line, blank
  // line), so 64 leaves room for the NUL at index 38.
  std::vector<char> buf(64, '#');
  uv_buf_t head = uv_buf_init(buf.data(), 64);
  int n = http_response_make(&head, &r);
  ASSERT_GT(n, 0);
  EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(n));
}

// A line that does not fit stops the head: the lines written so far stay in the buffer.
TEST(HeadFormatBounds, EarlierLinesStayWhenALaterOneDoesNotFit) {
  http_response r = base_response();
  std::string long_type(100, 't');
  r.content_type = long_type.c_str();
  // The status line takes 17 of the 40 bytes; the Content-Type line needs 14 + 100 + 2 = 116 and
  // cannot fit in the 23 left.
  std::vector<char> buf(40, '#');
  uv_buf_t head = uv_buf_init(buf.data(), 40);
  EXPECT_EQ(http_response_make(&head, &r), -1);
  // Only the completed first line is compared; what the rest of the buffer holds after a failure
  // is left open.
  EXPECT_EQ(std::string(buf.data(), 17), "HTTP/1.1 200 OK\r\n");
}

TEST(HeadFormatBounds, NullArgumentsAreRefused) {
  http_response r = base_response();
  char buf[64];
  uv_buf_t head = uv_buf_init(buf, sizeof buf);
  // The length is non-zero, so the refusal must come from the null base and not from a lack of
  // capacity.
  uv_buf_t no_base = uv_buf_init(nullptr, 64);
  EXPECT_EQ(http_response_make(nullptr, &r), -1);
  EXPECT_EQ(http_response_make(&head, nullptr), -1);
  EXPECT_EQ(http_response_make(&no_base, &r), -1);
}

TEST(CreateResponse, ZeroFilledExceptTheId) {
  // Creating a record works without a server; the id is simply stored in it.
  http_response* r = http_create_response(nullptr, 77);
  ASSERT_NE(r, nullptr);
  http_response expected;
  // Clearing the whole struct also zeroes any padding, which memcmp compares along with the
  // fields.
  memset(&expected, 0, sizeof expected);
  expected.request_id = 77;
  EXPECT_EQ(memcmp(r, &expected, sizeof expected), 0);
  // The record was never handed to a response, so it still belongs to the caller, who releases it
  // with free.
  free(r);
}

}  // namespace
