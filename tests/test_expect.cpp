// Expect: 100-continue.  When the host starts reading the body of an HTTP/1.1 request that
// expects it, and none of the body has come yet, the library first writes
// "HTTP/1.1 100 Continue\r\n\r\n" (over TLS too); a host that answers without reading the body
// gets no 100 and the connection closes after its answer.  Other expectations are the host's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "http/conn.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/tls_client.h"

namespace {

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string kOkClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::atomic<uint64_t> received{0};
std::atomic<int> recv_ends{0};
std::atomic<int32_t> last_id{0};

int on_data(http_request*, uv_buf_t* piece) {
  received += piece->len;
  return 0;
}
// Asks the library to answer 200 OK once the body is in.
int32_t on_end(http_request*, int32_t) {
  ++recv_ends;
  return 1;
}

enum host_mode {
  READS_BODY,
  ANSWERS_AT_ONCE,
  READS_AND_ANSWERS_AT_ONCE,
  ANSWERS_AND_READS_AT_ONCE,
  READS_AND_ANSWERS_TWICE,
  WAITS
};

std::atomic<int> second_refused{0};
int second_end(http_request*, int result) {
  if (result == -1) ++second_refused;
  return 0;
}

// A host that reads the body, answers without reading it, does both at once, or only notes the
// request (the test then acts); every connection keeps a keep-alive time-out, so that a close
// seen is the library's decision for the unread body.
pt::LoopServer::Handler host(const std::atomic<host_mode>& mode) {
  return [&mode](http_request* r) {
    http_server* server = r->client->server;
    pt::set_keepalive(r, 5000);
    last_id = r->id;
    if (mode == READS_BODY || mode == READS_AND_ANSWERS_AT_ONCE)
      http_start_recv_buf(server, r->id, on_data, on_end, nullptr);
    if (mode == ANSWERS_AT_ONCE || mode == READS_AND_ANSWERS_AT_ONCE || mode == ANSWERS_AND_READS_AT_ONCE)
      http_response_status(server, r->id, 200, "OK", nullptr, nullptr, nullptr);
    // The answer is not written before the handler returns: the reception asked for after it
    // still decides the 100 Continue that goes first.
    if (mode == ANSWERS_AND_READS_AT_ONCE) http_start_recv_buf(server, r->id, on_data, on_end, nullptr);
    // Two answers behind one 100 Continue: the first waits for it, the second is refused.
    if (mode == READS_AND_ANSWERS_TWICE) {
      http_start_recv_buf(server, r->id, on_data, on_end, nullptr);
      http_response_status(server, r->id, 200, "OK", nullptr, nullptr, nullptr);
      http_response_status(server, r->id, 201, "Again", nullptr, second_end, nullptr);
    }
    return 0;
  };
}

void reset_counts() {
  received = 0;
  recv_ends = 0;
  last_id = 0;
}

TEST(Expect, ContinueBeforeTheBodyIsRead) {
  std::atomic<host_mode> mode{READS_BODY};
  pt::log_capture_start();
  pt::LoopServer s(host(mode));
  for (const char* value : {"100-continue", "100-Continue", " 100-CONTINUE "}) {
    SCOPED_TRACE(value);
    reset_counts();
    pt::RawClient c(s.port());
    ASSERT_TRUE(
        c.send(std::string("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect:") + value + "\r\n\r\n"));
    EXPECT_EQ(c.recv_exact(kContinue.size()), kContinue);
    ASSERT_TRUE(c.send("hello"));
    // Read and answered: the connection is kept.
    EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(received.load(), 5u);
    EXPECT_EQ(recv_ends.load(), 1);
  }
}

// The host answers from its handler right before or after starting reception: the 100 goes
// first, the answer waits for it, and the connection is kept (the client was told to send).
TEST(Expect, AnswerStartedWhileTheContinueIsWritten) {
  std::atomic<host_mode> mode{READS_AND_ANSWERS_AT_ONCE};
  pt::log_capture_start();
  pt::LoopServer s(host(mode));
  for (host_mode m : {READS_AND_ANSWERS_AT_ONCE, ANSWERS_AND_READS_AT_ONCE}) {
    SCOPED_TRACE(m == READS_AND_ANSWERS_AT_ONCE ? "reads, then answers" : "answers, then reads");
    mode = m;
    reset_counts();
    pt::RawClient c(s.port());
    ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.recv_exact(kContinue.size()), kContinue);
    EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  }
}

// A second answer made in the same handler, while the 100 Continue is out and the first answer
// waits for it, is refused: one write at a time, one answer per request.
TEST(Expect, SecondAnswerBehindTheContinueIsRefused) {
  std::atomic<host_mode> mode{READS_AND_ANSWERS_TWICE};
  pt::log_capture_start();
  pt::LoopServer s(host(mode));
  reset_counts();
  second_refused = 0;
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.recv_exact(kContinue.size()), kContinue);
  EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(pt::wait_until([] { return second_refused.load() == 1; }));
}

// No 100 where it is not the library's to send: the host answers without reading, the body came
// with the head, another expectation, HTTP/1.0, no body announced.
TEST(Expect, NoContinue) {
  struct Case {
    const char* name;
    host_mode mode;
    std::string request;
    std::string answer;  // what arrives first
    bool closes;
  } cases[] = {
      {"answered without reading", ANSWERS_AT_ONCE,
       "PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", kOkClose, true},
      {"body came with the head", READS_BODY,
       "PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"another expectation", WAITS, "PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 200-ok\r\n\r\n",
       "", false},
      {"HTTP/1.0", WAITS,
       "PUT /up HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "",
       false},
      {"no body", WAITS, "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", "",
       false},
  };
  std::atomic<host_mode> mode{READS_BODY};
  pt::log_capture_start();
  pt::LoopServer s(host(mode));
  http_server* server = s.server();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset_counts();
    mode = k.mode;
    pt::RawClient c(s.port());
    ASSERT_TRUE(c.send(k.request));
    if (k.mode == WAITS) {
      ASSERT_TRUE(pt::wait_until([] { return last_id.load() != 0; }));
      EXPECT_EQ(http_start_recv_buf(server, last_id, on_data, on_end, nullptr), 0);
      if (k.request.rfind("GET", 0) == 0) {
        // Nothing to wait for: the empty body ends at once and the library answers.
        EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(recv_ends.load(), 1);
        continue;
      }
      EXPECT_EQ(c.recv_some(200), "");  // nothing, until the client sends the body itself
      ASSERT_TRUE(c.send("hello"));
      EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
      continue;
    }
    EXPECT_EQ(c.read_response(), k.answer);
    if (k.closes) {
      std::string after;
      EXPECT_TRUE(c.wait_closed(3000, &after));
      EXPECT_EQ(after, "");
      EXPECT_EQ(recv_ends.load(), 0);
    }
  }
}

TEST(Expect, ContinueOverTls) {
  pt::Pem root = pt::make_root("expect root");
  pt::Pem leaf = pt::make_cert(root, "expect leaf", false);
  http_server* https = pt::https_loopback_server(leaf.cert, leaf.key);
  ASSERT_NE(https, nullptr);
  std::atomic<host_mode> mode{READS_BODY};
  pt::log_capture_start();
  pt::LoopServer s(https, host(mode));
  reset_counts();
  pt::TlsClient c(s.port(), root.cert);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.write("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_exact(kContinue.size()), kContinue);
  ASSERT_TRUE(c.write("hello"));
  EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(received.load(), 5u);
}


// curl waits up to a second for the 100 before it sends a body over 1 MiB (and always with -T);
// answered at once, the whole upload takes a small part of that.
TEST(Expect, CurlUploadDoesNotWaitForItsExpectTimeout) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux curl";
#endif
  std::string path = pt::write_temp_file("upload.bin", std::string(2 << 20, 'u'));
  std::atomic<host_mode> mode{READS_BODY};
  pt::log_capture_start();
  pt::LoopServer s(host(mode));
  for (const char* how : {"-T", "--data-binary @"}) {
    SCOPED_TRACE(how);
    reset_counts();
    std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + "/up";
    std::string out = pt::run_command(
        std::string("curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{time_total}' ") + how +
        (how[0] == '-' && how[1] == 'T' ? " " : "") + path + " " + url + " 2>&1");
    int code = 0;
    double total = 99;
    ASSERT_EQ(sscanf(out.c_str(), "%d %lf", &code, &total), 2) << out;
    EXPECT_EQ(code, 200);
    EXPECT_LT(total, 0.5) << "curl waited for its expect time-out";
    printf("curl %s upload of 2 MiB: time_total %.3f s\n", how, total);
    EXPECT_EQ(received.load(), 2u << 20);
  }
}

}  // namespace
