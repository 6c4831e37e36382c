// Answers to refused heads (HTTP_OPT_ERROR_RESPONSES): each refusal gets its status, with
// "Connection: close" and an empty body, after the answers of the requests pipelined before it;
// then the connection closes gracefully (the peer's later bytes are drained, no reset).  Without
// the option the same heads are closed without a byte.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/http_server.h"
#include "portico.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/parser_rig.h"

namespace {

constexpr uint32_t kHeadCap = 16384;  // HTTP_OPT_MAX_HEAD_BYTES of the servers here

std::string answer(const char* status) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

struct Case {
  const char* name;
  std::string head;
  const char* status;
  bool cut;  // also tried cut at every byte (the shorter heads)
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"malformed request line", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", "400 Bad Request", true},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request", true},
      {"space inside a header name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: z\r\n\r\n", "400 Bad Request", true},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", "400 Bad Request", true},
      {"Host missing", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "400 Bad Request", true},
      {"Host repeated", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "400 Bad Request", true},
      {"Host not host[:port]", "GET / HTTP/1.1\r\nHost: local host\r\n\r\n", "400 Bad Request", true},
      {"Host port not digits", "GET / HTTP/1.1\r\nHost: a:http\r\n\r\n", "400 Bad Request", true},
      {"two Content-Length values", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "400 Bad Request", true},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request",
       true},
      {"last coding gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented",
       true},
      {"last coding identity", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "501 Not Implemented", true},
      {"method without a record number", "BIND / HTTP/1.1\r\nHost: a\r\n\r\n", "501 Not Implemented", true},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505 HTTP Version Not Supported", true},
      {"HTTP/2.0 without headers", "GET / HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported", true},
      {"HTTP/0.9 request line", "GET /\r\n\r\n", "505 HTTP Version Not Supported", true},
      {"version before a framing fault", "GET / HTTP/3.0\r\nHost: a\r\nHost: b\r\n\r\n",
       "505 HTTP Version Not Supported", true},
      {"target over 8 KiB", "GET /" + std::string(8192, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n", "414 URI Too Long",
       false},
      {"unfinished target over 8 KiB", "GET /" + std::string(9000, 't'), "414 URI Too Long", false},
      {"head over the cap", "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(kHeadCap, 'f') + "\r\n\r\n",
       "431 Request Header Fields Too Large", false},
      {"unfinished head over the cap", "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(kHeadCap + 10, 'f'),
       "431 Request Header Fields Too Large", false},
  };
  return all;
}

std::atomic<int> handled{0};
http_server* g_server = nullptr;

// Answers at once with the target as the reason, so that the order of answers shows.
int answer_now(http_request* request) {
  ++handled;
  pt::set_keepalive(request, 5000);
  http_response_status(g_server, request->id, 200, request->url, nullptr, nullptr, nullptr);
  return 0;
}

class RefusedAnswers : public ::testing::Test {
 protected:
  void SetUp() override { pt::log_capture_start(); }
  void TearDown() override {
    server_.reset();
    g_server = nullptr;
  }
  void start(pt::LoopServer::Handler handler, uint32_t answers = 1, uint32_t head_cap = kHeadCap,
             uint32_t date = 0) {
    handled = 0;
    server_ = std::make_unique<pt::LoopServer>(handler);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
    server_->on_loop([&] {
      EXPECT_EQ(http_set_opt(0, g_server, HTTP_OPT_ERROR_RESPONSES, &answers, 4), 0);
      EXPECT_EQ(http_set_opt(0, g_server, HTTP_OPT_MAX_HEAD_BYTES, &head_cap, 4), 0);
      EXPECT_EQ(http_set_opt(0, g_server, HTTP_OPT_DATE, &date, 4), 0);
    });
  }
  std::unique_ptr<pt::LoopServer> server_;
};

// Everything the server sends until it closes; false when it did not close in time.
bool read_to_close(pt::RawClient& c, std::string* seen) { return c.wait_closed(6000, seen); }

// Sends the case's head (a complete one followed by a good request, which must not be answered)
// and returns everything the server sent until it closed.
std::string exchange(uint16_t port, const Case& c) {
  pt::RawClient client(port);
  bool complete = c.head.size() >= 4 && c.head.compare(c.head.size() - 4, 4, "\r\n\r\n") == 0;
  EXPECT_TRUE(client.send(c.head + (complete ? "GET /next HTTP/1.1\r\nHost: a\r\n\r\n" : "")));
  std::string seen;
  EXPECT_TRUE(read_to_close(client, &seen));
  return seen;
}

// Each refused head gets exactly its answer, nothing of the request pipelined behind a complete
// one is answered, and the host never hears of either.
TEST_F(RefusedAnswers, EachRefusalGetsItsAnswer) {
  start(answer_now);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    handled = 0;
    std::string seen = exchange(server_->port(), c);
    EXPECT_EQ(seen, answer(c.status));
    EXPECT_EQ(handled.load(), 0);
  }
}

// Sent one byte per write, the head reaches the server cut in many places: the answer is the
// same.
TEST_F(RefusedAnswers, SameAnswerWhenSentByteByByte) {
  start(answer_now);
  for (const char* name : {"Host not host[:port]", "two Content-Length values", "last coding gzip", "HTTP/2.0",
                           "space inside a header name"}) {
    SCOPED_TRACE(name);
    const Case* c = nullptr;
    for (const Case& each : cases())
      if (std::string(each.name) == name) c = &each;
    ASSERT_NE(c, nullptr);
    pt::RawClient client(server_->port());
    int one = 1;
    pt::net_setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The server drains what follows the refusal, so every write still goes through.
    for (char byte : c->head) ASSERT_TRUE(client.send(std::string(1, byte)));
    std::string seen;
    EXPECT_TRUE(read_to_close(client, &seen));
    EXPECT_EQ(seen, answer(c->status));
  }
}

// Straight through the parser, cut at every byte: the same status is chosen wherever the head is
// cut (the parser's own errors, which carry none, are 431 for its size cap and 400 otherwise).
TEST_F(RefusedAnswers, SameStatusAtEveryCut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    size_t stride = c.cut ? 1 : 97;
    for (size_t cut = 1; cut < c.head.size(); cut += stride) {
      pt::ParserRig p;
      p.server->limits.error_responses = 1;
      p.client->max_head_bytes = kHeadCap;
      EXPECT_EQ(p.parse_cut(c.head + "\r\n\r\n", cut), 1) << "cut at " << cut;
      int status = p.client->refusal;
      if (status == 0) status = HTTP_PARSER_ERRNO(&p.client->parser) == HPE_HEADER_OVERFLOW ? 431 : 400;
      EXPECT_EQ(std::to_string(status), std::string(c.status, 3)) << "cut at " << cut;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Without the head cap the parser's own 80 KiB bound gives 431.
TEST_F(RefusedAnswers, ParsersOwnCapIs431) {
  start(answer_now, 1, 0);
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(90 * 1024, 'f') + "\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(read_to_close(client, &seen));
  EXPECT_EQ(seen, answer("431 Request Header Fields Too Large"));
  // The target cap follows the head cap only when that is smaller: 8 KiB here.
  pt::RawClient longer(server_->port());
  ASSERT_TRUE(longer.send("GET /" + std::string(8200, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  seen.clear();
  EXPECT_TRUE(read_to_close(longer, &seen));
  EXPECT_EQ(seen, answer("414 URI Too Long"));
}

// A smaller head cap is also the target cap: a target that fits the head cap's share is served.
TEST_F(RefusedAnswers, TargetCapFollowsASmallerHeadCap) {
  start(answer_now, 1, 1024);
  pt::RawClient ok(server_->port());
  ASSERT_TRUE(ok.send("GET /" + std::string(900, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(ok.read_response()), "HTTP/1.1 200 /" + std::string(900, 't'));
  pt::RawClient over(server_->port());
  ASSERT_TRUE(over.send("GET /" + std::string(1100, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(read_to_close(over, &seen));
  EXPECT_EQ(seen, answer("414 URI Too Long"));
}

TEST_F(RefusedAnswers, DateLineWithTheDateOption) {
  start(answer_now, 1, kHeadCap, 1);
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/2.0\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(read_to_close(client, &seen));
  EXPECT_TRUE(std::regex_match(seen, std::regex("HTTP/1\\.1 505 HTTP Version Not Supported\r\n"
                                                "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
                                                "Content-Length: 0\r\nConnection: close\r\n\r\n")))
      << seen;
}

// Requests pipelined before the refused head are answered first, in order, also when their
// answers come late and long; nothing after the refused head is.
TEST_F(RefusedAnswers, EarlierPipelinedRequestsAnsweredFirst) {
  start(answer_now);
  {
    SCOPED_TRACE("answered at once");
    pt::RawClient client(server_->port());
    ASSERT_TRUE(
        client.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n"
                    "GET / HTTP/2.0\r\nHost: a\r\n\r\nGET /c HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string seen;
    EXPECT_TRUE(read_to_close(client, &seen));
    EXPECT_EQ(seen, "HTTP/1.1 200 /a\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 /b\r\nContent-Length: 0\r\n\r\n" +
                        answer("505 HTTP Version Not Supported"));
  }
  server_.reset();

  // The host answers later with a long body; bytes that cannot begin a request follow at once.
  static const std::string body(512 * 1024, 'x');
  static pt::Collected<int32_t> ids;
  ids.clear();
  start([](http_request* request) {
    pt::set_keepalive(request, 5000);
    ids.add(request->id);
    return 0;
  });
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n\x01\x02 junk\r\n\r\n"));
  ASSERT_TRUE(ids.wait_size(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->on_loop([&] {
    http_response* response = http_create_response(g_server, ids.at(0));
    response->status_code = 200;
    response->reason = "OK";
    response->content_length = static_cast<int64_t>(body.size());
    http_start_write_response(
        g_server, ids.at(0), response,
        [](http_request* request) {
          uv_buf_t piece = uv_buf_init(const_cast<char*>(body.data()), static_cast<unsigned>(body.size()));
          http_continue_write_buf(g_server, request->id, &piece);
          return 0;
        },
        nullptr, nullptr);
  });
  std::string seen;
  EXPECT_TRUE(read_to_close(client, &seen));
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(seen.size(), first.size() + answer("400 Bad Request").size());
  EXPECT_TRUE(seen == first + answer("400 Bad Request")) << seen.substr(0, 200);
  EXPECT_EQ(ids.size(), 1u);
}

// The host reads the first request's body, so reception reads on in body mode and may still have
// a receive out when the answer to the refused head behind it goes out: that receive drains with
// the lingering close.
TEST_F(RefusedAnswers, AnswerWhileBodyModeReads) {
  static pt::Collected<int32_t> ids;
  for (bool same_write : {true, false}) {
    SCOPED_TRACE(same_write ? "junk with the request" : "junk later");
    ids.clear();
    start([](http_request* request) {
      pt::set_keepalive(request, 5000);
      ids.add(request->id);
      EXPECT_EQ(http_start_recv_buf(g_server, request->id, nullptr, nullptr, nullptr), 0);
      return 0;
    });
    const std::string post = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab";
    const std::string junk = "\x01\x02 junk\r\n\r\n";
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.send(same_write ? post + junk : post));
    ASSERT_TRUE(ids.wait_size(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!same_write) {
      ASSERT_TRUE(client.send(junk));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t id = ids.at(0);
    server_->on_loop([&] { http_response_status(g_server, id, 204, "No Content", nullptr, nullptr, nullptr); });
    std::string seen;
    EXPECT_TRUE(read_to_close(client, &seen));
    EXPECT_EQ(seen, "HTTP/1.1 204 No Content\r\n\r\n" + answer("400 Bad Request"));
    server_.reset();
  }
}

// After the answer the peer may still be sending (the rest of a large head, more requests): the
// server drains those bytes, so the peer reads the whole answer and then the end of the stream,
// never a reset.
TEST_F(RefusedAnswers, GracefulCloseWhileThePeerKeepsSending) {
  start(answer_now);
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: local host\r\n\r\n"));
  std::string more(1024, 'm');
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(client.send(more)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string expected = answer("400 Bad Request");
  std::string seen;
  char buf[4096];
  int last_errno = 0;
  ssize_t n = 0;
  for (;;) {
    ASSERT_GT(pt::net_wait_readable(client.fd(), 5000), 0);
    n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      last_errno = n < 0 ? pt::net_errno() : 0;
      break;
    }
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(n, 0) << "errno " << last_errno;  // the end of the stream, not a reset
}

// The drain is bounded: a peer that neither closes nor stops is closed after at most 64 KiB, and a
// silent one after the lingering time.
TEST_F(RefusedAnswers, LingeringCloseIsBounded) {
  start(answer_now);
  {
    SCOPED_TRACE("a peer that keeps sending");
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET / HTTP/2.0\r\n\r\n"));
    pt::net_send_timeout(client.fd(), 200);
    std::string chunk(16384, 'm');
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) refused = !client.send(chunk);
    std::string seen;
    EXPECT_TRUE(refused || read_to_close(client, &seen));
  }
  {
    SCOPED_TRACE("a silent peer");
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET / HTTP/2.0\r\n\r\n"));
    std::string seen;
    EXPECT_TRUE(read_to_close(client, &seen));  // the answer, the end of the stream, then the close
    EXPECT_EQ(seen, answer("505 HTTP Version Not Supported"));
    EXPECT_TRUE(pt::wait_until([&] { return server_->client_count() == 0; }, 6000));
  }
}

// Without the option every refused head is closed without a byte, the two mends (an invalid
// Host, a version other than 1.x) included; targets are bounded only by the head cap.
TEST_F(RefusedAnswers, OptionOffClosesSilently) {
  start(answer_now, 0);
  for (const Case& c : cases()) {
    if (std::string(c.status) == "414 URI Too Long") continue;
    SCOPED_TRACE(c.name);
    handled = 0;
    std::string seen = exchange(server_->port(), c);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(handled.load(), 0);
  }
  pt::RawClient client(server_->port());
  std::string target = "/" + std::string(9000, 't');
  ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 200 " + target);
}

// Heads the host's handler refuses are still closed without an answer.
TEST_F(RefusedAnswers, HostRefusalStaysSilent) {
  start([](http_request*) { return 1; });
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(read_to_close(client, &seen));
  EXPECT_EQ(seen, "");
}

}  // namespace
