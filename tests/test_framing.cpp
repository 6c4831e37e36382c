// Framing a proxy in front could read differently, an invalid Host value and a version other than
// HTTP/1.x are refused like any other malformed head: without HTTP_OPT_ERROR_RESPONSES the
// connection is closed without an answer and the parse error is logged.  Valid look-alikes are
// served as before.  Each head is tried whole over the wire, and cut at every position straight
// through the parser (a token split across two reads must not slip past the checks).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/conn.h"
#include "base/alloc.h"
#include "http/http_server.h"
#include "support/harness.h"
#include "support/parser_rig.h"

namespace {

struct Case {
  const char* name;
  std::string head;
};

// Each is followed on the wire by a pipelined GET that must never be answered.
const Case kRefused[] = {
    {"space before the colon of Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\nhello"},
    {"space before the colon of Transfer-Encoding",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n"},
    {"space inside a name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n"},
    {"non-token byte in a name", "GET / HTTP/1.1\r\nHost: a\r\nX@Y: z\r\n\r\n"},
    {"quote in a name", "GET / HTTP/1.1\r\nHost: a\r\nX\"Y: z\r\n\r\n"},
    {"folded value (space)", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n Range: bytes=0-1\r\n\r\n"},
    {"folded value (tab)", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n"},
    {"fold after an empty value", "GET / HTTP/1.1\r\nHost: a\r\nX-A:\r\n two\r\n\r\n"},
    {"folded Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"},
    {"Content-Length and Transfer-Encoding",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"Transfer-Encoding and Content-Length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
    {"two different Content-Lengths",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
    {"Content-Length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nhello"},
    {"last coding identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\nhello"},
    {"last coding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
    {"chunked, then a second coding line",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n"},
    {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n"},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
    {"HTTP/1.1 with two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"},
    {"HTTP/1.0 with two Host lines", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n"},
    // A Host value other than host[:port] could name another host to whatever reads it next.
    {"space inside Host", "GET / HTTP/1.1\r\nHost: local host\r\n\r\n"},
    {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n"},
    {"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n"},
    {"Host port not digits", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n"},
    {"Host with two ports", "GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n"},
    {"Host with a broken escape", "GET / HTTP/1.1\r\nHost: a%2\r\n\r\n"},
    {"Host IPv6 without brackets closed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n"},
    {"Host IPv6 not an address", "GET / HTTP/1.1\r\nHost: [::g]\r\n\r\n"},
    {"Host IPv6 then junk", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n"},
    {"HTTP/1.0 with an invalid Host", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n"},
    // Only HTTP/1.x is spoken: another version is not answered as if it were 1.1.
    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
    {"HTTP/2.0 without headers", "GET / HTTP/2.0\r\n\r\n"},
    {"HTTP/0.9 request line", "GET /\r\n\r\n"},
    {"HTTP/3.1 with framing faults after it", "GET / HTTP/3.1\r\nHost: a\r\nHost: b\r\n\r\n"},
};

const Case kAccepted[] = {
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"},
    {"Host in any case, no space", "GET / HTTP/1.1\r\nhOST:a\r\n\r\n"},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
    {"CHUNKED in capitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n"},
    {"spaces inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one  two : three\r\n\r\n"},
    {"every token character in a name", "GET / HTTP/1.1\r\nHost: a\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n"},
    {"Content-Length with a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"},
    {"Expect other than 100-continue", "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n"},
    {"Host name and port", "GET / HTTP/1.1\r\nHost: www.example.com:8080\r\n\r\n"},
    {"Host IPv4 and port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n"},
    {"Host IPv6 and port", "GET / HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
    {"Host IPv6 with IPv4 tail", "GET / HTTP/1.1\r\nHost: [::ffff:10.0.0.1]\r\n\r\n"},
    {"Host IPvFuture", "GET / HTTP/1.1\r\nHost: [v1.a:b]\r\n\r\n"},
    {"Host with escapes and sub-delims", "GET / HTTP/1.1\r\nHost: a%2Db!$&'()*+;=~_\r\n\r\n"},
    {"Host with an empty port", "GET / HTTP/1.1\r\nHost: a:\r\n\r\n"},
    {"HTTP/1.2 is 1.x", "GET / HTTP/1.2\r\nHost: a\r\n\r\n"},
};

using Parser = pt::ParserRig;

// Each head gives `expected` when it comes whole and when it is cut in two at any byte.
template <size_t N>
void expect_everywhere(const Case (&cases)[N], int expected) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parser whole;
    EXPECT_EQ(whole.parse(c.head), expected);
    for (size_t cut = 1; cut < c.head.size(); ++cut) {
      Parser p;
      EXPECT_EQ(p.parse_cut(c.head, cut), expected) << "cut at " << cut;
    }
  }
}

TEST(Framing, RefusedWholeAndAtEveryCut) { expect_everywhere(kRefused, 1); }

TEST(Framing, LookAlikesAcceptedWholeAndAtEveryCut) { expect_everywhere(kAccepted, 0); }

// Over the wire: a refused head closes the connection without an answer, the host never hears
// of it (nor of the request behind it), and the parse error is logged once.
TEST(Framing, RefusedOverTheWire) {
  std::atomic<int> handled{0};
  pt::LoopServer s([&](http_request* r) {
    ++handled;
    http_response_status(r->client->server, r->id, 200, "OK", nullptr, nullptr, nullptr);
    return 0;
  });
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    pt::log_capture_start();
    handled = 0;
    pt::RawClient client(s.port());
    ASSERT_TRUE(client.send(c.head + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen));
    EXPECT_EQ(seen, "");
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(pt::log_wait("_on_recv_result, parse http message error, code: 1"));
    EXPECT_EQ(pt::log_count("_on_recv_result, parse http message error, code: 1", 0), 1);
  }
  for (const Case& c : kAccepted) {
    SCOPED_TRACE(c.name);
    handled = 0;
    pt::RawClient client(s.port());
    ASSERT_TRUE(client.send(c.head));
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(handled.load(), 1);
  }
}

}  // namespace
