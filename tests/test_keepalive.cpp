// The keep-alive decision after a response and the idle time-out of a kept-alive connection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/request.h"
#include "portico.h"
#include "support/harness.h"

namespace {

constexpr const char* kGet = "GET /k HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

std::mutex mu;
std::vector<std::pair<int32_t, int>> ends;  // id, result
std::atomic<int32_t> last_id{0};
std::atomic<int> asks{0};
std::atomic<int32_t> keepalive_ms{0};
std::atomic<int> end_mode{-1};  // the record's connection mode, seen by its end callback
http_server* g_server = nullptr;

int record_end(http_request* request, int result) {
  std::lock_guard<std::mutex> lock(mu);
  ends.emplace_back(request->id, result);
  end_mode = request->response ? request->response->connection : -1;
  return 0;
}

size_t end_count() {
  std::lock_guard<std::mutex> lock(mu);
  return ends.size();
}

int count_ask(http_request*) {
  ++asks;
  return 0;
}

// Takes the request and sets the connection's keep-alive time-out from keepalive_ms.
int take_request(http_request* request) {
  EXPECT_EQ(pt::set_keepalive(request, keepalive_ms), 0);
  last_id = request->id;
  return 0;
}

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    {
      std::lock_guard<std::mutex> lock(mu);
      ends.clear();
    }
    last_id = 0;
    asks = 0;
    keepalive_ms = 5000;
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override { server_.reset(); }

  // Sends one request on the client and waits until the handler took it; returns its id.
  int32_t send_request(pt::RawClient* c, const std::string& bytes = kGet) {
    int32_t id = pt::send_request(*c, bytes, last_id);
    EXPECT_NE(id, 0);
    return id;
  }
  // The same, answered 200 OK (no end callback) and the answer read.
  int32_t request_answered(pt::RawClient* c, const std::string& bytes = kGet) {
    int32_t id = send_request(c, bytes);
    http_response_status(g_server, id, 200, "OK", nullptr, nullptr, nullptr);
    EXPECT_EQ(c->read_response(), kOk);
    return id;
  }
  bool found(int32_t id) {
    std::atomic<bool> f{false};
    server_->on_loop([&] { f = find_request(g_server, id) != nullptr; });
    return f;
  }
  std::unique_ptr<pt::LoopServer> server_;
};

TEST_F(KeepAlive, TwoRequestsOnOneConnection) {
  pt::RawClient c(server_->port());
  int32_t first = send_request(&c);
  EXPECT_TRUE(found(first));
  http_response_status(g_server, first, 200, "OK", nullptr, record_end, nullptr);
  EXPECT_EQ(c.read_response(), kOk);
  ASSERT_TRUE(pt::wait_until([] { return end_count() == 1; }));
  EXPECT_FALSE(found(first));  // released with its response
  int32_t second = send_request(&c);
  EXPECT_EQ(second, first + 1);
  http_response_status(g_server, second, 201, "Created", nullptr, record_end, nullptr);
  EXPECT_EQ(c.read_response(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(pt::wait_until([] { return end_count() == 2; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ends[0], std::make_pair(first, 0));
  EXPECT_EQ(ends[1], std::make_pair(second, 0));
}

TEST_F(KeepAlive, IdleConnectionClosesAfterTheTimeOut) {
  keepalive_ms = 150;
  pt::RawClient c(server_->port());
  request_answered(&c);
  EXPECT_TRUE(c.wait_closed(3000));
  EXPECT_TRUE(pt::log_wait("close client"));
}

// A request that arrives within the time-out disarms the timer: the host may then take longer
// than the time-out to answer.
TEST_F(KeepAlive, SecondRequestDisarmsTheTimer) {
  keepalive_ms = 300;
  pt::RawClient c(server_->port());
  request_answered(&c);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int32_t second = send_request(&c);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // twice the time-out, no answer yet
  http_response_status(g_server, second, 200, "OK", nullptr, nullptr, nullptr);
  EXPECT_EQ(c.read_response(), kOk);
}

// Each idle time counts from its own start: the first one's expiry, passed while the connection
// is idle again after a later request, does not close it; its own expiry does.
TEST_F(KeepAlive, LaterIdleTimeCountsFromItsOwnStart) {
  keepalive_ms = 800;
  pt::RawClient c(server_->port());
  request_answered(&c);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  request_answered(&c);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first idle time's end
  request_answered(&c);
  EXPECT_TRUE(c.wait_closed(3000));
  EXPECT_TRUE(pt::log_wait("close client"));
}

TEST_F(KeepAlive, NegativeTimeOutNeverExpires) {
  keepalive_ms = -1;
  pt::RawClient c(server_->port());
  request_answered(&c);
  EXPECT_FALSE(c.wait_closed(700));
  request_answered(&c);
}

struct CloseCase {
  const char* name;
  int32_t keepalive;
  uint8_t connection;
  bool stays_open;
};

// Only a non-zero time-out keeps a connection, and only when the response does not say close;
// the response's own keep-alive line does not keep it.
TEST_F(KeepAlive, DecisionTable) {
  const CloseCase cases[] = {
      {"timeout_0_says_keep_alive", 0, 1, false}, {"timeout_0_no_line", 0, 0, false},
      {"timeout_set_says_close", 5000, 2, false}, {"timeout_set_says_keep_alive", 5000, 1, true},
      {"timeout_set_no_line", 5000, 0, true},
  };
  for (const CloseCase& cc : cases) {
    keepalive_ms = cc.keepalive;
    pt::RawClient c(server_->port());
    int32_t id = send_request(&c);
    http_response* r = http_create_response(g_server, id);
    r->status_code = 200;
    r->reason = "OK";
    r->connection = cc.connection;
    http_start_write_response(g_server, id, r, nullptr, nullptr, nullptr);
    std::string head = c.read_response();
    EXPECT_EQ(head.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << cc.name;
    EXPECT_EQ(c.wait_closed(cc.stays_open ? 300 : 3000), !cc.stays_open) << cc.name;
  }
}

// A request that asks to close is closed after its response, whatever the time-out, and its
// head says so.
TEST_F(KeepAlive, RequestAskingForCloseIsClosedAfterItsResponse) {
  pt::RawClient c(server_->port());
  int32_t id = send_request(&c, "GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n");
  http_response_status(g_server, id, 200, "OK", nullptr, nullptr, nullptr);
  EXPECT_EQ(c.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.wait_closed());
}

// A response to HEAD is its head alone, Content-Length as set; the next request on the
// connection is read and answered from the first byte after that head.
TEST_F(KeepAlive, HeadRequestGetsTheHeadOnly) {
  pt::RawClient c(server_->port());
  int32_t id = send_request(&c, "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n");
  http_response* r = http_create_response(g_server, id);
  r->status_code = 200;
  r->reason = "OK";
  r->content_length = 1000;
  http_start_write_response(g_server, id, r, count_ask, record_end, nullptr);
  EXPECT_EQ(c.recv_until("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  ASSERT_TRUE(pt::wait_until([] { return end_count() == 1; }));
  EXPECT_EQ(asks.load(), 0);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(ends[0], std::make_pair(id, 0));
  }
  int32_t next = send_request(&c);
  http_response_status(g_server, next, 204, "No Content", nullptr, record_end, nullptr);
  EXPECT_EQ(c.recv_until("\r\n\r\n"), "HTTP/1.1 204 No Content\r\n\r\n");
}

// The idle timer is armed after every response of a connection and disarmed by every request:
// after several rounds it still ends the connection, with the time-out the host set last.
TEST_F(KeepAlive, IdleTimeOutAfterSeveralRequestsUsesTheLastSetting) {
  keepalive_ms = 60000;
  pt::RawClient c(server_->port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) keepalive_ms = 150;  // set by the handler of the last request
    request_answered(&c);
  }
  EXPECT_TRUE(c.wait_closed(3000));
  EXPECT_TRUE(pt::log_wait("close client"));
}


struct AnnounceCase {
  const char* name;
  const char* request;
  int32_t keepalive;
  uint8_t mode;                 // the record's own connection mode
  const char* connection_line;  // "" for none
  bool stays_open;
};

// Whatever keeps or closes an HTTP/1.0 connection, its head says so; HTTP/1.1 heads get no line
// of the library's when the connection stays.  The record keeps the mode its host gave it.
TEST_F(KeepAlive, HeadAnnouncesWhatHappensToTheConnection) {
  const char* ka10 = "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const AnnounceCase cases[] = {
      {"1.0 keep-alive", ka10, 5000, 0, "Connection: keep-alive\r\n", true},
      {"1.0 Keep-Alive spelling", "GET /k HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 5000, 0,
       "Connection: keep-alive\r\n", true},
      {"1.0 keep-alive, record says keep-alive", ka10, 5000, 1, "Connection: keep-alive\r\n", true},
      {"1.0 keep-alive, record mode 3", ka10, 5000, 3, "Connection: keep-alive\r\n", true},
      {"1.0 without keep-alive", "GET /k HTTP/1.0\r\n\r\n", 5000, 0, "Connection: close\r\n", false},
      {"1.0 keep-alive, time-out 0", ka10, 0, 0, "Connection: close\r\n", false},
      {"1.0 keep-alive, record says close", ka10, 5000, 2, "Connection: close\r\n", false},
      {"1.1", kGet, 5000, 0, "", true},
      {"1.1 asking keep-alive", "GET /k HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", 5000, 0, "", true},
      {"1.1, record says keep-alive", kGet, 5000, 1, "Connection: keep-alive\r\n", true},
  };
  for (const AnnounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    keepalive_ms = c.keepalive;
    pt::RawClient client(server_->port());
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + c.connection_line + "\r\n";
    for (int round = 0; round < (c.stays_open ? 2 : 1); ++round) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ends.clear();
      }
      int32_t id = send_request(&client, c.request);
      ASSERT_NE(id, 0);
      http_response* r = http_create_response(g_server, id);
      r->status_code = 200;
      r->reason = "OK";
      r->connection = c.mode;
      ASSERT_EQ(http_start_write_response(g_server, id, r, nullptr, record_end, nullptr), 0);
      EXPECT_EQ(client.read_response(), head) << "round " << round;
      ASSERT_TRUE(pt::wait_until([] { return end_count() == 1; }));
      EXPECT_EQ(end_mode.load(), c.mode);
    }
    if (!c.stays_open) {
      EXPECT_TRUE(client.wait_closed());
    }
  }
}

// A stream of HTTP/1.0 keep-alive requests from a real client that waits for each response's
// end: ab -k reuses each connection only when the head announces keep-alive, and otherwise
// waits for a close that comes only with the (long) idle time-out.  The run is bounded by
// run_command's time-out; the test asserts only that it finished, with every request kept alive.
TEST_F(KeepAlive, ApacheBenchKeepAliveDoesNotStall) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux ab";
#endif
  int found = -1;
  pt::run_command("sh -c 'command -v ab' 2>&1", &found);
  ASSERT_EQ(found, 0) << "ab is not on PATH (Debian apache2-utils): run scripts/install-deps.sh";
  server_.reset();
  // Set before the loop starts, read by the handler on the loop thread.
  static std::atomic<http_server*> server{nullptr};
  server = nullptr;
  server_ = std::make_unique<pt::LoopServer>([](http_request* request) {
    pt::set_keepalive(request, 60000);
    http_response* r = http_create_response(server, request->id);
    r->status_code = 200;
    r->reason = "OK";
    r->content_type = "text/plain";
    r->content_length = 5;
    static char hello[] = "hello";
    http_start_write_response(
        server, request->id, r,
        [](http_request* req) {
          uv_buf_t piece = uv_buf_init(hello, 5);
          http_continue_write_buf(server, req->id, &piece);
          return 0;
        },
        nullptr, nullptr);
    return 0;
  });
  ASSERT_TRUE(server_->running());
  g_server = server_->server();
  server = g_server;
  int status = -1;
  std::string out = pt::run_command(
      "ab -k -n 20 -c 2 -s 15 http://127.0.0.1:" + std::to_string(server_->port()) + "/ 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Complete requests:      20\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed requests:        0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Keep-Alive requests:    20\n"), std::string::npos) << out;
}

}  // namespace
