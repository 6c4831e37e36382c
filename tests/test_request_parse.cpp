// Request parsing without sockets: http_request_parse on a hand-built client, the captures, the
// raw header text, split tokens, method numbers, ids and the strict end of a connection.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "http/conn.h"
#include "http/request.h"
#include "base/alloc.h"
#include "http/http_server.h"
#include "support/harness.h"
#include "support/parser_rig.h"

namespace {

using Parser = pt::ParserRig;

std::string text(const char* s) { return s ? std::string(s) : std::string("(null)"); }

TEST(RequestParse, RangeValues) {
  struct Case {
    const char* header;  // null: no Range header
    int64_t start;
    int64_t end;
  } cases[] = {
      {"bytes=100-200", 100, 200},
      {"bytes=100-", 100, -1},
      {"bytes=-500", 500, -1},
      {"bytes=0-0", 0, -1},
      {"bytes=5-10,20-30", 5, 10},
      {"items=3-4", 3, 4},
      {"bytes=", 0, -1},
      {"bytes=abc", 0, -1},
      {nullptr, -1, 0},
      // Numbers beyond 64 bits saturate at the largest value.
      {"bytes=1234567890123456789012345678901234567890-5", INT64_MAX, 5},
      {"bytes=7-1234567890123456789012345678901234567890", 7, INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "no Range header");
    Parser p;
    std::string head = "GET /f HTTP/1.1\r\nHost: h\r\n";
    if (c.header) head += std::string("Range: ") + c.header + "\r\n";
    head += "\r\n";
    ASSERT_EQ(p.parse(head), 0);
    ASSERT_NE(p.request(), nullptr);
    EXPECT_EQ(p.request()->range_start, c.start);
    EXPECT_EQ(p.request()->range_end, c.end);
  }
}

TEST(RequestParse, RawHeaderTextAndCapacity) {
  Parser p;
  // Each block ends right after a separator, so that no token is split and each step shows.
  ASSERT_EQ(p.parse("GET / HTTP/1.1\r\nHost:"), 0);
  http_request* r = p.request();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->raw_headers_cap, 16);
  ASSERT_EQ(p.parse(" a\r\n"), 0);
  EXPECT_EQ(r->raw_headers_cap, 16);
  ASSERT_EQ(p.parse("X-Y:"), 0);
  EXPECT_EQ(r->raw_headers_cap, 30);
  ASSERT_EQ(p.parse(" b\r\n"), 0);
  EXPECT_EQ(r->raw_headers_cap, 30);
  ASSERT_EQ(p.parse("\r\n"), 0);
  EXPECT_EQ(text(r->raw_headers), "Host:a\r\nX-Y:b\r\n");
  EXPECT_EQ(r->raw_headers_len, 15);

  Parser whole;
  ASSERT_EQ(whole.parse("GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"), 0);
  EXPECT_EQ(text(whole.request()->raw_headers), "Host:a\r\nAccept:*/*\r\n");

  Parser none;
  ASSERT_EQ(none.parse("GET / HTTP/1.0\r\n\r\n"), 0);
  EXPECT_EQ(none.request()->raw_headers, nullptr);
  EXPECT_EQ(none.request()->raw_headers_len, 0);
}

TEST(RequestParse, Captures) {
  Parser p;
  ASSERT_EQ(p.parse("POST /up?x=1 HTTP/1.1\r\n"
                    "HOST: second\r\n"
                    "content-length: 12\r\n"
                    "Content-Type: text/plain\r\n"
                    "Cookie: a=b\r\n"
                    "referer: http://r/\r\n"
                    "X-Other: ignored\r\n"
                    "\r\n"),
            0);
  http_request* r = p.request();
  EXPECT_EQ(text(r->url), "/up?x=1");
  EXPECT_EQ(text(r->host), "second");
  EXPECT_EQ(r->content_length, 12u);
  EXPECT_EQ(text(r->content_type), "text/plain");
  EXPECT_EQ(text(r->cookie), "a=b");
  EXPECT_EQ(text(r->referer), "http://r/");
  EXPECT_EQ(r->method, 3u);
  EXPECT_EQ(r->http_major, 1);
  EXPECT_EQ(r->http_minor, 1);
  EXPECT_EQ(r->state, REQ_ACCEPTED);  // no handler: taken
  EXPECT_EQ(r->header_index, -1);
  EXPECT_EQ(r->client, p.client);
}

TEST(RequestParse, ConnectionValues) {
  struct Case {
    const char* value;
    uint8_t expect;
  } cases[] = {
      {"Keep-Alive", 1}, {"Close", 2}, {"keep-alive", 0}, {"close", 0}, {"Keep-Alive, Upgrade2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Parser p;
    ASSERT_EQ(p.parse(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: ") + c.value + "\r\n\r\n"), 0);
    EXPECT_EQ(p.request()->connection, c.expect);
  }
}

TEST(RequestParse, ContentLengthOnlyWhenAnnounced) {
  Parser none;
  ASSERT_EQ(none.parse("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
  EXPECT_EQ(none.request()->content_length, 0u);

  Parser chunked;
  ASSERT_EQ(
      chunked.parse("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), 0);
  EXPECT_EQ(chunked.request()->content_length, 0u);
  EXPECT_EQ(chunked.request()->state, REQ_COMPLETE);
}

// Parses `head` once whole and then cut in every possible way (two blocks at every position, and
// one byte per block): the request must come out the same.
TEST(RequestParse, SplitTokensAreJoined) {
  const std::string head =
      "GET /some/long/target?with=query HTTP/1.1\r\n"
      "Host: example.test\r\n"
      "Range: bytes=1000-2000\r\n"
      "Connection: Keep-Alive\r\n"
      "Content-Type: application/x-thing\r\n"
      "Cookie: session=abcdef; other=1\r\n"
      "Referer: http://example.test/from\r\n"
      "X-Long-Header-Name: some value here\r\n"
      "\r\n";
  Parser whole;
  ASSERT_EQ(whole.parse(head), 0);
  const http_request* want = whole.request();
  ASSERT_NE(want, nullptr);

  auto check = [&](const http_request* got) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(text(got->url), text(want->url));
    EXPECT_EQ(text(got->host), text(want->host));
    EXPECT_EQ(text(got->cookie), text(want->cookie));
    EXPECT_EQ(text(got->referer), text(want->referer));
    EXPECT_EQ(text(got->content_type), text(want->content_type));
    EXPECT_EQ(got->connection, want->connection);
    EXPECT_EQ(got->range_start, want->range_start);
    EXPECT_EQ(got->range_end, want->range_end);
    EXPECT_EQ(text(got->raw_headers), text(want->raw_headers));
    EXPECT_EQ(got->raw_headers_len, want->raw_headers_len);
    EXPECT_EQ(got->state, REQ_COMPLETE);
  };

  for (size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Parser p;
    ASSERT_EQ(p.parse(head.substr(0, cut)), 0);
    ASSERT_EQ(p.parse(head.substr(cut)), 0);
    check(p.request());
  }
  {
    SCOPED_TRACE("one byte per block");
    Parser p;
    for (char ch : head) ASSERT_EQ(p.parse(std::string(1, ch)), 0);
    check(p.request());
  }
}

// Texts of every length: short ones, and ones too long to be kept with the record (a long
// target, a long cookie, a repeated Host whose second value is long, header text of several
// kilobytes).  Cut at every position and fed one byte per block, the pieces of each text are
// joined across the point where it stops fitting.
TEST(RequestParse, LongTextsWholeAndCut) {
  struct Case {
    std::string url, host, cookie, extra;
  } cases[] = {
      {"/s", "h", "c=1", ""},
      {"/" + std::string(300, 'u') + "?q=" + std::string(50, 'v'), "first", std::string(400, 'k'), ""},
      {"/t", std::string(230, 'h'), "", std::string(700, 'x')},
      {"/" + std::string(215, 'w'), "", "a=" + std::string(3000, 'b'), std::string(5000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 20) + " url " + std::to_string(c.url.size()));
    // Without a Host line only HTTP/1.0 is accepted.
    std::string head = "GET " + c.url + (c.host.empty() ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    std::string raw;
    if (!c.host.empty()) {
      head += "Host: " + c.host + "\r\n";
      raw += "Host:" + c.host + "\r\n";
    }
    if (!c.cookie.empty()) {
      head += "Cookie: " + c.cookie + "\r\n";
      raw += "Cookie:" + c.cookie + "\r\n";
    }
    if (!c.extra.empty()) {
      head += "X-Extra: " + c.extra + "\r\nX-More: 1\r\n";
      raw += "X-Extra:" + c.extra + "\r\nX-More:1\r\n";
    }
    head += "Content-Type: text/x\r\nReferer: /r\r\n\r\n";
    raw += "Content-Type:text/x\r\nReferer:/r\r\n";

    auto check = [&](const http_request* got) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(text(got->url), c.url);
      EXPECT_EQ(text(got->host), c.host.empty() ? "(null)" : c.host);
      EXPECT_EQ(text(got->cookie), c.cookie.empty() ? "(null)" : c.cookie);
      EXPECT_EQ(text(got->content_type), "text/x");
      EXPECT_EQ(text(got->referer), "/r");
      EXPECT_EQ(text(got->raw_headers), raw);
      EXPECT_EQ(got->raw_headers_len, static_cast<int32_t>(raw.size()));
      EXPECT_GT(got->raw_headers_cap, got->raw_headers_len);
    };
    {
      Parser p;
      ASSERT_EQ(p.parse(head), 0);
      check(p.request());
    }
    // Every cut for the shorter heads; a stride for the long one keeps the test quick.
    size_t stride = head.size() > 2000 ? 7 : 1;
    for (size_t cut = 1; cut < head.size(); cut += stride) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Parser p;
      ASSERT_EQ(p.parse(head.substr(0, cut)), 0);
      ASSERT_EQ(p.parse(head.substr(cut)), 0);
      check(p.request());
      if (::testing::Test::HasFailure()) break;
    }
    {
      SCOPED_TRACE("one byte per block");
      Parser p;
      for (char ch : head) ASSERT_EQ(p.parse(std::string(1, ch)), 0);
      check(p.request());
    }
  }
}

TEST(RequestParse, SplitContentLengthValue) {
  Parser p;
  ASSERT_EQ(p.parse("POST / HTTP/1.1\r\nContent-Length: 1"), 0);
  ASSERT_EQ(p.parse("23\r\nHost: h\r\n\r\n"), 0);
  EXPECT_EQ(p.request()->content_length, 123u);
  EXPECT_EQ(text(p.request()->raw_headers), "Content-Length:123\r\nHost:h\r\n");
}

// A header line continued on the next line (obsolete folding) is refused, whole and cut at every
// position: the continuation is never mistaken for the second piece of a split value.
TEST(RequestParse, FoldedValueIsRefusedAtEveryCut) {
  const std::string head = "GET / HTTP/1.1\r\nX-A: one\r\n two\r\nHost: h\r\n\r\n";
  Parser whole;
  EXPECT_EQ(whole.parse(head), 1);
  for (size_t cut = 1; cut < head.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Parser p;
    int32_t first = p.parse(head.substr(0, cut));
    EXPECT_EQ(first == 1 || p.parse(head.substr(cut)) == 1, true);
  }
}

TEST(RequestParse, MethodNumbers) {
  struct Case {
    const char* method;
    int32_t expect;  // -1: a parse error
  } cases[] = {
      {"DELETE", 0},      {"GET", 1},    {"HEAD", 2},        {"POST", 3},         {"PUT", 4},
      {"OPTIONS", 6},     {"TRACE", 7},  {"COPY", 8},        {"UNLOCK", 15},      {"REPORT", 16},
      {"MKACTIVITY", 17}, {"MERGE", 19}, {"M-SEARCH", 20},   {"UNSUBSCRIBE", 23}, {"PATCH", 24},
      {"PURGE", 25},      {"LINK", -1},  {"UNLINK", -1},     {"BIND", -1},        {"REBIND", -1},
      {"UNBIND", -1},     {"ACL", -1},   {"MKCALENDAR", -1}, {"SOURCE", -1},      {"BREW", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Parser p;
    int32_t result = p.parse(std::string(c.method) + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
    if (c.expect < 0) {
      EXPECT_EQ(result, 1);
    } else {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(p.request()->method, static_cast<uint32_t>(c.expect));
    }
  }
}

TEST(RequestParse, NothingMayFollowAMessageThatEndsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t expect;
  } cases[] = {
      {"HTTP/1.0 then a request", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", 1},
      {"HTTP/1.0 then a byte", "GET /a HTTP/1.0\r\n\r\nX", 1},
      {"HTTP/1.0 then blank lines", "GET /a HTTP/1.0\r\n\r\n\r\n\r\n", 0},
      {"Connection: close then a request",
       "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 1},
      {"HTTP/1.0 keep-alive then a request",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n", 0},
      {"HTTP/1.1 then a request", "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    EXPECT_EQ(p.parse(c.bytes), c.expect);
  }
  // The same across two blocks.
  Parser p;
  ASSERT_EQ(p.parse("GET /a HTTP/1.0\r\n\r\n"), 0);
  EXPECT_EQ(p.parse("GET /b HTTP/1.0\r\n\r\n"), 1);
}

TEST(RequestParse, BlankLinesBeforeARequest) {
  Parser p;
  ASSERT_EQ(p.parse("\r\n\r\n\n"), 0);
  EXPECT_EQ(p.request(), nullptr);
  ASSERT_EQ(p.parse("\r\nGET /late HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
  ASSERT_NE(p.request(), nullptr);
  EXPECT_EQ(text(p.request()->url), "/late");
}

TEST(RequestParse, IdsCountUpAndWrapToOne) {
  Parser p;
  // Each request is released before the next, as an answer on a kept-alive connection does.
  auto next = [&](const std::string& target) {
    free_request(p.request());
    EXPECT_EQ(p.parse("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
    return p.request() ? p.request()->id : 0;
  };
  EXPECT_EQ(next("/1"), 1);
  EXPECT_EQ(next("/2"), 2);
  p.server->last_request_id = INT32_MAX - 1;
  EXPECT_EQ(next("/3"), INT32_MAX);
  EXPECT_EQ(next("/4"), 1);
  EXPECT_EQ(text(p.request()->url), "/4");
}

int refuse(http_request*) { return 1; }
int take(http_request*) { return 0; }

TEST(RequestParse, RefusedRequestFailsTheParse) {
  // The head ends exactly at the end of the block: the refusal alone must make the parse fail.
  Parser p;
  p.server->on_request = refuse;
  EXPECT_EQ(p.parse("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), 1);
  ASSERT_NE(p.request(), nullptr);
  EXPECT_EQ(p.request()->state, REQ_HEAD);

  Parser q;
  q.server->on_request = take;
  EXPECT_EQ(q.parse("GET / HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
  EXPECT_EQ(q.request()->state, REQ_COMPLETE);
}

TEST(RequestParse, MalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad version", "GET / HTTP/x.1\r\n\r\n"},
      {"bad header token", "GET / HTTP/1.1\r\nBad\x01Header: x\r\n\r\n"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
      {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"binary", std::string("\x01\x02\x03\x00\xff", 5)},
      {"head over 80 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(81 * 1024, 'a') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser p;
    EXPECT_EQ(p.parse(c.bytes), 1);
    // The parser stays failed.
    EXPECT_EQ(p.parse("GET / HTTP/1.1\r\n\r\n"), 1);
  }
}

// Arguments that name no bytes or no connection are refused with -1 and a log line, and change
// nothing: the parser takes the next block as if they had not come.
TEST(RequestParse, ArgumentChecks) {
  Parser p;
  struct Case {
    const char* name;
    const char* data;
    int32_t len;
    bool client;
  } cases[] = {
      {"null client", "GET", 3, false},
      {"null data with a length", nullptr, 3, true},
      {"negative length", "GET", -1, true},
      {"negative length without data", nullptr, -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::log_capture_start();
    EXPECT_EQ(http_request_parse(c.data, c.len, c.client ? p.client : nullptr), -1);
    EXPECT_EQ(pt::log_count("http_request_parse, invalid arguments, len=" + std::to_string(c.len), 0), 1);
  }
  EXPECT_EQ(http_request_parse("GET", 0, p.client), 0);
  EXPECT_EQ(http_request_parse(nullptr, 0, p.client), 0);
  EXPECT_EQ(p.request(), nullptr);
  // A zero-length call in the middle of a message is not an end of stream.
  ASSERT_EQ(p.parse("GET / HT"), 0);
  EXPECT_EQ(http_request_parse("", 0, p.client), 0);
  EXPECT_EQ(p.parse("TP/1.1\r\nHost: h\r\n\r\n"), 0);
  EXPECT_EQ(p.request()->state, REQ_COMPLETE);
}

// A pipelined request waits, unparsed, while the current one lives: nothing of it is seen yet, and
// whatever follows is kept behind it.
TEST(RequestParse, PipelinedRequestWaitsForTheCurrentOne) {
  Parser p;
  ASSERT_EQ(p.parse("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n\r\n"), 0);
  ASSERT_NE(p.request(), nullptr);
  EXPECT_EQ(text(p.request()->url), "/a");
  EXPECT_EQ(p.request()->id, 1);
  EXPECT_EQ(p.server->last_request_id, 1);
  EXPECT_TRUE(recv_paused(p.client));
  // The parser has taken the first byte of the waiting message.
  EXPECT_EQ(std::string(p.client->pipelined, p.client->pipelined_len), "ET /b HTTP/1.1\r\n\r\n");
  ASSERT_EQ(p.parse("GET /c"), 0);
  EXPECT_EQ(std::string(p.client->pipelined, p.client->pipelined_len), "ET /b HTTP/1.1\r\n\r\nGET /c");
  EXPECT_EQ(text(p.request()->url), "/a");
}

}  // namespace
