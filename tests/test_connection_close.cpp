// The close decision after a response and the line that announces it: the connection closes after
// a response when the keep-alive time-out is 0, the response says close, or the request asked to
// close (a close token in Connection, or HTTP/1.0 without keep-alive) — and then, only then, the
// head says "Connection: close".  Also the end result of a response whose last piece could not be
// written.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "portico.h"
#include "support/harness.h"
#include "support/net.h"

namespace {

enum kind { STATUS, STREAMED, FILE_BODY };

std::atomic<int32_t> last_id{0};
std::atomic<int32_t> keepalive_ms{0};
std::atomic<int> request_connection{-1};
pt::Collected<int> ends;
char kHello[] = "hello";

int record_end(http_request*, int result) {
  ends.add(result);
  return 0;
}

int write_hello(http_request* request) {
  uv_buf_t piece = uv_buf_init(kHello, 5);
  http_continue_write_buf(request->client->server, request->id, &piece);
  return 0;
}

int take(http_request* request) {
  pt::set_keepalive(request, keepalive_ms);
  request_connection = request->connection;
  last_id = request->id;
  return 0;
}

struct CloseCase {
  const char* name;
  std::string request;
  int32_t keepalive;
  uint8_t response_mode;  // the streamed response's own connection mode
  bool closes;
};

TEST(ConnectionClose, DecisionAndHeadForEveryKindOfResponse) {
  const CloseCase cases[] = {
      {"keep-alive 0", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 0, true},
      {"keep-alive 0, response says keep-alive", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 1, true},
      {"time-out set", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5000, 0, false},
      {"time-out set, response says close", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5000, 2, true},
      {"time-out set, Connection: close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 5000, 0, true},
      {"time-out set, connection: CLOSE, foo", "GET / HTTP/1.1\r\nHost: a\r\nconnection: CLOSE, foo\r\n\r\n", 5000,
       0, true},
      {"time-out set, close on a second Connection line",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo\r\nConnection: bar ,close\r\n\r\n", 5000, 0, true},
      {"time-out set, closed as a word inside a token", "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n",
       5000, 0, false},
      {"time-out set, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 5000, 0, true},
      {"time-out set, HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 5000, 0,
       false},
  };
  std::string path = pt::write_temp_file("close-table.bin", "hello");
  pt::log_capture_start();
  last_id = 0;
  pt::LoopServer s(take);
  for (kind k : {STATUS, STREAMED, FILE_BODY}) {
    for (const CloseCase& c : cases) {
      if (c.response_mode != 0 && k != STREAMED) continue;  // only the host's own record has a mode
      SCOPED_TRACE(std::string(c.name) + (k == STATUS ? " / status" : k == STREAMED ? " / streamed" : " / file"));
      keepalive_ms = c.keepalive;
      ends.clear();
      pt::RawClient client(s.port());
      int32_t id = pt::send_request(client, c.request, last_id);
      ASSERT_NE(id, 0);
      std::string head;
      std::string body;
      if (k == STATUS) {
        http_response_status(s.server(), id, 200, "OK", nullptr, record_end, nullptr);
        head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
      } else if (k == STREAMED) {
        http_response* r = http_create_response(s.server(), id);
        r->status_code = 200;
        r->reason = "OK";
        r->content_length = 5;
        r->connection = c.response_mode;
        http_start_write_response(s.server(), id, r, write_hello, record_end, nullptr);
        head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
        if (c.response_mode == 1 && !c.closes) head += "Connection: keep-alive\r\n";
        body = "hello";
      } else {
        http_file_send_start(s.server(), id, path.c_str(), record_end, nullptr);
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n";
        body = "hello";
      }
      // An HTTP/1.0 connection that stays open says so, or its client waits for the close.
      bool one_zero = c.request.find("HTTP/1.0") != std::string::npos;
      const char* kept = one_zero ? "Connection: keep-alive\r\n\r\n" : "\r\n";
      head += c.closes ? "Connection: close\r\n\r\n" : kept;
      EXPECT_EQ(client.read_response(), head + body);
      ASSERT_TRUE(ends.wait_size(1));
      EXPECT_EQ(ends.at(0), 0);
      if (c.closes) {
        EXPECT_TRUE(client.wait_closed());
      } else {
        // Kept: the next request on it is read and answered with the same head.
        int32_t next = pt::send_request(client, c.request, last_id);
        ASSERT_NE(next, 0);
        http_response_status(s.server(), next, 200, "OK", nullptr, nullptr, nullptr);
        EXPECT_EQ(client.read_response(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + kept);
      }
    }
  }
}

// The request's connection field keeps its exact meaning: only "Keep-Alive" and "Close" as the
// whole value are 1 and 2, whatever the library decides about the connection.
TEST(ConnectionClose, RequestFieldKeepsItsExactValues) {
  const std::pair<const char*, int> cases[] = {
      {"Close", 2}, {"close", 0}, {"CLOSE, foo", 0}, {"Keep-Alive", 1}, {"keep-alive", 0},
  };
  pt::log_capture_start();
  keepalive_ms = 0;
  last_id = 0;
  pt::LoopServer s(take);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    pt::RawClient client(s.port());
    int32_t id = pt::send_request(
        client, std::string("GET / HTTP/1.1\r\nHost: a\r\nConnection: ") + c.first + "\r\n\r\n", last_id);
    ASSERT_NE(id, 0);
    EXPECT_EQ(request_connection.load(), c.second);
    http_response_status(s.server(), id, 204, "No Content", nullptr, nullptr, nullptr);
    EXPECT_EQ(client.read_response(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  }
}


// wrk reuses a connection unless the response says it closes: every close the head does not
// announce is a read error to it.  Both ways a connection ends after each response: the
// keep-alive time-out is 0, or every request asks to close while the time-out would keep it.
TEST(ConnectionClose, WrkSeesNoSocketErrors) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux wrk";
#endif
  pt::log_capture_start();
  http_log_level(0);  // a closed peer is no news here
  for (int32_t keepalive : {0, 5000}) {
    SCOPED_TRACE(keepalive);
    keepalive_ms = keepalive;
    pt::LoopServer s([](http_request* r) {
      pt::set_keepalive(r, keepalive_ms);
      http_response_status(r->client->server, r->id, 200, "OK", nullptr, nullptr, nullptr);
      return 0;
    });
    std::string header = keepalive ? " -H 'Connection: close'" : "";
    std::string out = pt::run_command("wrk -t1 -c4 -d1s" + header +
                                      " http://127.0.0.1:" + std::to_string(s.port()) + "/ 2>&1");
    long requests = 0;
    const char* at = strstr(out.c_str(), " requests in ");
    if (at) {
      const char* begin = at;
      while (begin > out.c_str() && begin[-1] >= '0' && begin[-1] <= '9') --begin;
      requests = strtol(begin, nullptr, 10);
    }
    EXPECT_GT(requests, 0) << out;
    EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
    printf("wrk, keep-alive %d%s: %ld requests, no socket errors line: %s\n", keepalive, header.c_str(), requests,
           out.find("Socket errors") == std::string::npos ? "yes" : "no");
  }
  http_log_level(3);
}

// ---- the end result of a last piece that was not written ----------------------------------------

std::atomic<int> continues{0};
int count_continue(http_request*) {
  ++continues;
  return 0;
}

// The peer has reset the connection before the last piece is handed over: the transport refuses
// it at once, and the end reports 1 although the piece counts as handed over.
TEST(ConnectionClose, LastPieceRefusedByTheTransportEndsWithOne) {
  pt::log_capture_start();
  keepalive_ms = 0;
  ends.clear();
  continues = 0;
  last_id = 0;
  pt::LoopServer s(take);
  pt::RawClient client(s.port());
  int32_t id = pt::send_request(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", last_id);
  ASSERT_NE(id, 0);
  http_response* r = http_create_response(s.server(), id);
  r->status_code = 200;
  r->reason = "OK";
  r->content_length = 5;
  http_start_write_response(s.server(), id, r, count_continue, record_end, nullptr);
  EXPECT_EQ(client.recv_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(pt::wait_until([] { return continues.load() == 1; }));
  client.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reset reaches the server's socket
  int32_t result = 0;
  s.on_loop([&] {
    uv_buf_t piece = uv_buf_init(kHello, 5);
    result = http_continue_write_buf(s.server(), id, &piece);
  });
#if defined(_WIN32)
  // The event library on Windows never refuses a write at once: a send that fails is reported
  // through the write's callback.  The end's result is the same.
  (void)result;
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), 1);
  printf(
      "[  NOTE    ] on Windows a write is never refused at once; the refusal and its log line are not checked\n");
#else
  EXPECT_EQ(result, 0);  // taken: the transport's refusal is told through the end
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), 1);
  EXPECT_EQ(pt::log_count("tcp_send, uv_write fail", 1), 1);
#endif
}

// The last piece was taken by the transport but its write failed when the peer reset the
// connection: the end reports 1.
TEST(ConnectionClose, LastPieceWhoseWriteFailsEndsWithOne) {
  static std::string big(32 << 20, 'x');
  pt::log_capture_start();
  keepalive_ms = 0;
  ends.clear();
  last_id = 0;
  pt::LoopServer s(take);
  pt::RawClient client(s.port());
  int size = 16384;
  pt::net_setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int32_t id = pt::send_request(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", last_id);
  ASSERT_NE(id, 0);
  http_response* r = http_create_response(s.server(), id);
  r->status_code = 200;
  r->reason = "OK";
  r->content_length = static_cast<int64_t>(big.size());
  http_start_write_response(
      s.server(), id, r,
      [](http_request* request) {
        uv_buf_t piece = uv_buf_init(&big[0], static_cast<unsigned int>(big.size()));
        return static_cast<int>(http_continue_write_buf(request->client->server, request->id, &piece));
      },
      record_end, nullptr);
  // The piece is queued behind a peer that reads nothing; then the peer goes.
  ASSERT_FALSE(client.recv_some(200, 100).empty());
  ASSERT_EQ(ends.size(), 0u);
  client.reset();
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), 1);
  EXPECT_EQ(pt::log_count_prefix("_tcp_send_result, fail"), 1);
}

}  // namespace
