// The inline helpers of portico.h: filling a uv_buf_t by field name, the method numbers and
// names, and the lookup of a request header by name over raw_headers.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {

TEST(BufHelpers, FillByFieldName) {
  static const char text[] = "hello";
  uv_buf_t made = http_buf(text, 5);
  EXPECT_EQ(made.base, text);
  EXPECT_EQ(made.len, 5u);

  uv_buf_t set;
  memset(&set, 0xAB, sizeof set);
  HTTP_BUF_SET(set, text + 1, 3);
  EXPECT_EQ(set.base, text + 1);
  EXPECT_EQ(set.len, 3u);

  uv_buf_t empty = http_buf(nullptr, 0);
  EXPECT_EQ(empty.base, nullptr);
  EXPECT_EQ(empty.len, 0u);
}

// The names against the numbers, and numbers that name nothing.
TEST(MethodHelpers, NamesOfNumbers) {
  struct Case {
    uint32_t number;
    const char* name;
  } cases[] = {
      {HTTP_METHOD_DELETE, "DELETE"}, {HTTP_METHOD_GET, "GET"},          {HTTP_METHOD_HEAD, "HEAD"},
      {HTTP_METHOD_POST, "POST"},     {HTTP_METHOD_PUT, "PUT"},          {HTTP_METHOD_UNLOCK, "UNLOCK"},
      {HTTP_METHOD_REPORT, "REPORT"}, {HTTP_METHOD_MSEARCH, "M-SEARCH"}, {HTTP_METHOD_PATCH, "PATCH"},
      {HTTP_METHOD_PURGE, "PURGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(http_method_name(c.number), nullptr);
    EXPECT_STREQ(http_method_name(c.number), c.name);
  }
  EXPECT_EQ(HTTP_METHOD_PURGE + 1, HTTP_METHOD_COUNT);
  for (uint32_t n : {static_cast<uint32_t>(HTTP_METHOD_COUNT), 99u, 0xFFFFFFFFu})
    EXPECT_EQ(http_method_name(n), nullptr);
}

// A request record over raw header text held in a buffer of exactly its length, without a NUL,
// so that a read past raw_headers_len is caught by the address sanitizer.
struct RawRecord {
  explicit RawRecord(const std::string& text) : bytes(text.begin(), text.end()) {
    memset(&request, 0, sizeof request);
    request.raw_headers = bytes.empty() ? nullptr : bytes.data();
    request.raw_headers_len = static_cast<int32_t>(bytes.size());
    request.raw_headers_cap = request.raw_headers_len;
  }
  std::vector<char> bytes;
  http_request request;
};

TEST(HeaderLookup, FindsByNameWithoutCase) {
  const std::string raw =
      "Host:example.test\r\n"
      "Hostname:other\r\n"
      "X-Trace:  padded value \t\r\n"
      "Referer:http://a.test:8080/x\r\n"
      "Empty:\r\n"
      "Dup:first\r\n"
      "dup:second\r\n"
      "Last:no line end";
  struct Case {
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {"Host", "example.test"},
      {"host", "example.test"},
      {"HOSTNAME", "other"},
      {"Hos", nullptr},                     // a shorter name is not a match
      {"Hostnames", nullptr},               // nor a longer one
      {"x-trace", "padded value"},          // white space around the value is not part of it
      {"Referer", "http://a.test:8080/x"},  // colons in the value stay
      {"Empty", ""},
      {"DUP", "first"},         // the first of several lines
      {"Last", "no line end"},  // the end of the text ends the last line
      {"", nullptr},
      {"Missing", nullptr},
  };
  RawRecord record(raw);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t len = 12345;
    const char* value = http_request_header(&record.request, c.name, &len);
    if (!c.value) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(len, 0u);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_GE(value, record.bytes.data());
    EXPECT_LE(value + len, record.bytes.data() + record.bytes.size());
    EXPECT_EQ(std::string(value, len), c.value);
  }
  EXPECT_NE(http_request_header(&record.request, "Host", nullptr), nullptr);  // the length is optional
}

TEST(HeaderLookup, StopsAtTheStatedLength) {
  // The line past raw_headers_len (a stale tail of a reused buffer) is not looked at.
  RawRecord record("A:1\r\nLate:2\r\n");
  record.request.raw_headers_len = 5;
  size_t len = 0;
  EXPECT_EQ(http_request_header(&record.request, "Late", &len), nullptr);
  const char* a = http_request_header(&record.request, "A", &len);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a, len), "1");
}

TEST(HeaderLookup, NothingToSearch) {
  RawRecord record("Host:a\r\n");
  size_t len = 7;
  EXPECT_EQ(http_request_header(nullptr, "Host", &len), nullptr);
  EXPECT_EQ(len, 0u);
  len = 7;
  EXPECT_EQ(http_request_header(&record.request, nullptr, &len), nullptr);
  EXPECT_EQ(len, 0u);
  for (int32_t bad_len : {0, -1}) {
    record.request.raw_headers_len = bad_len;
    EXPECT_EQ(http_request_header(&record.request, "Host", &len), nullptr);
  }
  RawRecord none("");
  EXPECT_EQ(http_request_header(&none.request, "Host", &len), nullptr);
}

// ---- over the wire -------------------------------------------------------------------------
struct Seen {
  uint32_t method;
  std::string method_name;
  std::string trace;   // X-Trace-Id, or "(none)"
  std::string padded;  // X-Pad
  std::string multi;   // X-Multi
};
pt::Collected<Seen> seen;
std::atomic<int32_t> last_id{0};
http_server* g_server = nullptr;

std::string header_or_none(const http_request* request, const char* name) {
  size_t len = 0;
  const char* value = http_request_header(request, name, &len);
  return value ? std::string(value, len) : "(none)";
}

int note_request(http_request* request) {
  const char* name = http_method_name(request->method);
  seen.add(Seen{request->method, name ? name : "(null)", header_or_none(request, "x-trace-id"),
                header_or_none(request, "X-PAD"), header_or_none(request, "X-Multi")});
  last_id = request->id;
  http_response_status(g_server, request->id, 204, "No Content", nullptr, nullptr, nullptr);
  return 0;
}

class HeaderHelpersWire : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    seen.clear();
    last_id = 0;
    server_ = std::make_unique<pt::LoopServer>(note_request);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override { server_.reset(); }
  std::unique_ptr<pt::LoopServer> server_;
};

// The parser's numbering reaches the record as the HTTP_METHOD_ names say, for every method the
// library takes with a path (CONNECT names a host and port instead; the tunnel tests take it).
TEST_F(HeaderHelpersWire, MethodNumbersOfParsedRequests) {
  for (uint32_t number = 0; number < HTTP_METHOD_COUNT; ++number) {
    if (number == HTTP_METHOD_CONNECT) continue;
    const std::string name = http_method_name(number);
    SCOPED_TRACE(name);
    seen.clear();
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_NE(pt::send_request(client, name + " / HTTP/1.1\r\nHost: a\r\n\r\n", last_id), 0);
    ASSERT_TRUE(seen.wait_size(1));
    EXPECT_EQ(seen.at(0).method, number);
    EXPECT_EQ(seen.at(0).method_name, name);
  }
}

// Header values as a host finds them in a parsed request, also when the head arrives in two
// pieces cut inside a value.
TEST_F(HeaderHelpersWire, LookupOverAParsedHead) {
  const std::string head =
      "POST /up HTTP/1.1\r\nHost: a\r\nX-Multi: one\r\nx-trace-id: abc-123-def-456\r\n"
      "X-Pad: \t padded \t\r\nX-MULTI: two\r\nContent-Length: 0\r\n\r\n";
  for (size_t cut : {head.size(), head.find("123")}) {
    SCOPED_TRACE(cut);
    seen.clear();
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head.substr(0, cut)));
    if (cut < head.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the first piece be parsed alone
      ASSERT_TRUE(client.send(head.substr(cut)));
    }
    ASSERT_TRUE(seen.wait_size(1));
    Seen s = seen.at(0);
    EXPECT_EQ(s.method, static_cast<uint32_t>(HTTP_METHOD_POST));
    EXPECT_EQ(s.trace, "abc-123-def-456");
    EXPECT_EQ(s.padded, "padded");
    EXPECT_EQ(s.multi, "one");
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 204 No Content");
  }
}

}  // namespace
