// Status answers (http_response_status, http_response_refuse) and http_stop_response.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "portico.h"
#include "support/harness.h"

namespace {

// Checks answers and stops addressed to a request by its id, from the test thread and from the
// server's loop thread. The fixture runs a LoopServer whose default handler notes the id and
// leaves the request waiting; a raw client sends the bytes, the test answers through g_server, and
// the client's received bytes are compared whole. End callbacks add to a shared collection, so a
// test waits for its size before copying it when the callback runs on another thread. A test that
// needs another handler calls restart first, which also clears the earlier records.
constexpr const char* kGet = "GET /s HTTP/1.1\r\nHost: a\r\n\r\n";

// Values are copied out during the callback, so no test has to keep the request pointer. user_data
// is only compared as an address.
struct EndCall {
  int32_t id;
  int result;
  void* user_data;
  std::thread::id thread;
  bool zero_filled;  // every field but id and user_data is 0
};

pt::Collected<EndCall> ends;
// Written by the handler on the loop thread and read by the test thread, hence atomic.
std::atomic<int32_t> last_id{0};
std::thread::id loop_thread;
// Owned by the fixture's server_. Handlers without captures can reach the server only through a
// global like this one.
http_server* g_server = nullptr;

// Works on a copy, so the request given to the callback stays unchanged. The two exempt fields are
// cleared and the rest is compared byte by byte, so a single non-zero padding byte also gives
// false.
bool zero_except_id_and_user_data(const http_request* r) {
  // Byte copy, padding included: the placeholder is zero-filled as a whole.
  alignas(http_request) unsigned char bytes[sizeof(http_request)];
  memcpy(bytes, r, sizeof bytes);
  http_request* copy = reinterpret_cast<http_request*>(bytes);
  copy->id = 0;
  copy->user_data = nullptr;
  static const unsigned char zero[sizeof(http_request)] = {};
  return memcmp(bytes, zero, sizeof bytes) == 0;
}

int record_end(http_request* request, int result) {
  ends.add(EndCall{request->id, result, request->user_data, std::this_thread::get_id(),
                   zero_except_id_and_user_data(request)});
  return 0;
}

// last_id is stored after loop_thread, so a test that sees the new id in the atomic also sees the
// thread. Handlers passed to restart call this first, because request() and the tests depend on
// the id.
int take_request(http_request* request) {
  loop_thread = std::this_thread::get_id();
  last_id = request->id;
  return 0;
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override { restart(take_request); }
  void TearDown() override {
    // The server goes before the records, so that an end callback made while it shuts down is
    // cleared too and cannot count in the next test.
    server_.reset();
    ends.clear();
  }
  void restart(pt::LoopServer::Handler handler) {
    server_.reset();
    pt::log_capture_start();
    ends.clear();
    // 0 stands for no request seen yet, so an id from the previous server cannot be taken for a
    // new one.
    last_id = 0;
    server_ = std::make_unique<pt::LoopServer>(std::move(handler));
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
    // The handler records the loop thread; a call through the channel does the same here.
    server_->on_loop([] { loop_thread = std::this_thread::get_id(); });
  }
  // The tests use last_id as soon as this returns, so the handler must have run by then; a send
  // result of 0 fails the test. The client is handed back to keep the connection open while the
  // answer is made.
  std::unique_ptr<pt::RawClient> request(const std::string& bytes = kGet) {
    auto c = std::make_unique<pt::RawClient>(server_->port());
    EXPECT_TRUE(c->connected());
    EXPECT_NE(pt::send_request(*c, bytes, last_id), 0);
    return c;
  }
  std::unique_ptr<pt::LoopServer> server_;
};

TEST_F(Status, ExactBytesAndEndResult) {
  auto client = request();
  int user = 0;
  int32_t id = last_id;
  EXPECT_EQ(http_response_status(g_server, id, 404, "Not Found", nullptr, record_end, &user), 0);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));  // keep-alive time-out 0
  EXPECT_EQ(seen, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(1));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, id);
  EXPECT_EQ(e[0].result, 0);
  EXPECT_EQ(e[0].user_data, &user);
  // The answer was asked for on the test thread, but its end is reported on the loop thread.
  EXPECT_EQ(e[0].thread, loop_thread);
}

TEST_F(Status, RefuseFromTheHandlerEvenWhenKeepAliveIsAsked) {
  restart([](http_request* r) {
    take_request(r);
    // Answers from inside the handler, on the loop thread, before the handler has returned. The
    // answer must still say close although the client asked to keep the connection.
    EXPECT_EQ(http_response_refuse(g_server, r->id, nullptr, record_end, nullptr), 0);
    return 0;
  });
  auto client = request("GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n");
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].result, 0);
}

TEST_F(Status, RefuseUnknownRequestOnTheLoopThread) {
  int user = 0;
  std::atomic<int> with_cb{99}, without_cb{99};
  server_->on_loop([&] {
    with_cb = http_response_refuse(g_server, 12345, nullptr, record_end, &user);
    without_cb = http_response_refuse(g_server, 12345, nullptr, nullptr, &user);
  });
  EXPECT_EQ(with_cb.load(), -1);
  EXPECT_EQ(without_cb.load(), -1);
  EXPECT_EQ(pt::log_count("http_response_status, invalid request, id=12345", 0), 2);
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);  // called within the call, once
  EXPECT_EQ(e[0].id, 0);
  EXPECT_EQ(e[0].result, -1);
  EXPECT_EQ(e[0].user_data, &user);
  EXPECT_TRUE(e[0].zero_filled);
}

TEST_F(Status, RefuseUnknownRequestFromAnotherThread) {
  int user = 0;
  // From another thread 0 means only that the call was accepted: the unknown id is found later on
  // the loop thread and reported there as -1 through the callback.
  EXPECT_EQ(http_response_refuse(g_server, 12345, nullptr, record_end, &user), 0);
  ASSERT_TRUE(ends.wait_size(1));
  // wait_size returns as soon as one record is there; the pause gives a wrong second callback time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 0);
  EXPECT_EQ(e[0].result, -1);
  EXPECT_EQ(e[0].user_data, &user);
  EXPECT_TRUE(e[0].zero_filled);
  EXPECT_EQ(e[0].thread, loop_thread);
}

TEST_F(Status, NullUserDataKeepsTheRequestsValue) {
  // Static, so the lambda can use it without a capture and its address stays valid while the
  // server runs.
  static int mine = 0;
  restart([](http_request* r) {
    take_request(r);
    r->user_data = &mine;
    return 0;
  });
  auto client = request();
  EXPECT_EQ(http_response_status(g_server, last_id, 200, "OK", nullptr, record_end, nullptr), 0);
  EXPECT_EQ(pt::head_of(client->read_response()),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.copy()[0].user_data, &mine);
}

// A second answer to the same request is refused with -1; the first one is sent.
TEST_F(Status, SecondStatusForTheSameRequestIsRefused) {
  // Only the addresses matter: they tell the two callbacks apart.
  int first = 1, second = 2;
  auto client = request();
  http_response_status(g_server, last_id, 200, "OK", nullptr, record_end, &first);
  // The return values are not checked, as the refusal is looked for in the callback's result.
  http_response_status(g_server, last_id, 500, "Server Internal error", nullptr, record_end, &second);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(ends.wait_size(2));
  auto e = ends.copy();
  ASSERT_EQ(e.size(), 2u);
  // The refusal may come before or after the first answer completed.
  if (e[0].user_data == &first) std::swap(e[0], e[1]);
  EXPECT_EQ(e[0].result, -1);
  EXPECT_EQ(e[0].user_data, &second);
  EXPECT_EQ(e[1].result, 0);
  EXPECT_EQ(e[1].user_data, &first);
}

// The stop closes the whole connection of a request that waits for its answer.
TEST_F(Status, StopClosesTheConnection) {
  auto client = request();
  EXPECT_EQ(http_stop_response(g_server, last_id), 0);
  std::string seen;
  EXPECT_TRUE(client->wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  // The id names nothing any more: an answer now is refused.
  EXPECT_TRUE(pt::wait_until([&] {
    std::atomic<int> r{0};
    // Asked on the loop thread, where an unknown id gives -1 directly. It is repeated because the
    // client may see the close before the server has dropped the id.
    server_->on_loop([&] { r = http_response_status(g_server, last_id, 200, "OK", nullptr, nullptr, nullptr); });
    return r == -1;
  }));
}

// A stop for a request that has finished on a kept-alive connection changes nothing.
TEST_F(Status, StopOfAFinishedRequestChangesNothing) {
  restart([](http_request* r) {
    take_request(r);
    pt::set_keepalive(r, 5000);
    return 0;
  });
  auto client = request();
  // Copied, because the second request overwrites last_id and the stop must name the first one.
  int32_t first = last_id;
  http_response_status(g_server, first, 200, "OK", nullptr, record_end, nullptr);
  EXPECT_EQ(client->read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // The first request must have ended before the stop, or the stop would close the connection that
  // the second request needs.
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(http_stop_response(g_server, first), 0);
  server_->on_loop([] {});  // the stop has run
  ASSERT_NE(pt::send_request(*client, kGet, last_id), 0);
  http_response_status(g_server, last_id, 201, "Created", nullptr, record_end, nullptr);
  EXPECT_EQ(client->read_response(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Status, NullServerIsRefused) {
  EXPECT_EQ(http_response_status(nullptr, 1, 200, "OK", nullptr, record_end, nullptr), -1);
  EXPECT_EQ(http_response_refuse(nullptr, 1, nullptr, record_end, nullptr), -1);
  EXPECT_EQ(http_stop_response(nullptr, 1), -1);
  EXPECT_EQ(pt::log_count("http_response_status, invalid arguments, id=1", 0), 2);
  EXPECT_EQ(pt::log_count("http_stop_response, invalid arguments, id=1", 0), 1);
  EXPECT_TRUE(ends.copy().empty());
}

// A status line that would not be one (a status outside 100-999, a reason that ends the line and
// writes lines of its own) is refused on the caller's thread: -1, one line, no end callback,
// nothing sent; the host's second answer then goes out as usual.
TEST_F(Status, RefusedStatusOrReasonThenTheHostsSecondAnswer) {
  struct Case {
    int32_t status;
    const char* reason;
    const char* fault;
  };
  const Case cases[] = {
      {0, "OK", "status outside 100-999"},     {99, "OK", "status outside 100-999"},
      {1000, "OK", "status outside 100-999"},  {99999, "OK", "status outside 100-999"},
      {-1, "OK", "status outside 100-999"},    {200, "OK\r\nX-Injected: 1", "CR or LF in the reason"},
      {200, "OK\n", "CR or LF in the reason"}, {200, "\r", "CR or LF in the reason"},
  };
  for (const Case& c : cases) {
    for (bool on_loop : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (on_loop ? " / loop thread" : " / other thread"));
      ends.clear();
      pt::log_capture_start();
      auto client = request();
      int32_t id = last_id;
      int user = 0;
      std::atomic<int32_t> result{99};
      auto call = [&] {
        result = http_response_status(g_server, id, c.status, c.reason, nullptr, record_end, &user);
      };
      if (on_loop)
        server_->on_loop(call);
      else
        call();
      EXPECT_EQ(result.load(), -1);
      EXPECT_EQ(
          pt::log_count(
              "http_response_status, refused head (" + std::string(c.fault) + "), req-id=" + std::to_string(id), 0),
          1);
      EXPECT_EQ(http_response_refuse(g_server, id, nullptr, record_end, nullptr), 0);
      std::string seen;
      EXPECT_TRUE(client->wait_closed(3000, &seen));
      EXPECT_EQ(seen, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(ends.wait_size(1));
      auto e = ends.copy();
      ASSERT_EQ(e.size(), 1u);  // the refused call told nobody
      EXPECT_EQ(e[0].result, 0);
      EXPECT_EQ(e[0].user_data, nullptr);
    }
  }
}

// The borders of the status range are status lines; a null reason is an empty reason phrase.
TEST_F(Status, StatusBordersAndNullReason) {
  struct Case {
    int32_t status;
    const char* reason;
    const char* expected;
  };
  const Case cases[] = {
      {100, "Continue", "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n"},
      {999, "Nine", "HTTP/1.1 999 Nine\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {204, nullptr, "HTTP/1.1 204 \r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ends.clear();
    auto client = request();
    EXPECT_EQ(http_response_status(g_server, last_id, c.status, c.reason, nullptr, record_end, nullptr), 0);
    std::string seen;
    EXPECT_TRUE(client->wait_closed(3000, &seen));
    EXPECT_EQ(seen, c.expected);
    ASSERT_TRUE(ends.wait_size(1));
    EXPECT_EQ(ends.copy()[0].result, 0);
  }
}

// Once the server is stopping nothing more can be queued: a start and a stop are refused with -1
// and their line, no callback follows, and the record is still the caller's.
TEST_F(Status, CallsOnAStoppingServerAreRefused) {
  http_response* r = http_create_response(g_server, 1);
  r->status_code = 200;
  int user = 0;
  std::atomic<int32_t> start{99}, stop{99};
  server_->on_loop([&] {
    http_server_stop(g_server);
    start = http_start_write_response(g_server, 1, r, nullptr, record_end, &user);
    stop = http_stop_response(g_server, 1);
  });
  server_->join();
  EXPECT_EQ(start.load(), -1);
  EXPECT_EQ(stop.load(), -1);
  EXPECT_EQ(pt::log_count("http_start_write_response, http_async_call fail, ret=-1", 0), 1);
  EXPECT_EQ(pt::log_count("http_stop_response, http_async_call fail, ret=-1", 0), 1);
  EXPECT_TRUE(ends.copy().empty());
  EXPECT_EQ(r->request, nullptr);
  free(r);
}

}  // namespace
