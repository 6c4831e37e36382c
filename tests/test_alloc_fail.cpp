// Failed allocations over the wire: each fails its operation with its usual result and a log
// line, and the server goes on.  Only internal Debug builds can make the library's allocations
// fail; elsewhere these tests are skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "http/conn.h"
#include "base/alloc.h"
#include "http/http_server.h"
#include "support/harness.h"

namespace {

#ifdef PORTICO_ALLOC_HOOK
// Makes the allocations fail until it goes out of scope.
struct FailAllocs {
  FailAllocs() { alloc_fail_hook.store(true); }
  ~FailAllocs() { alloc_fail_hook.store(false); }
};

bool client_listed(pt::LoopServer& s) {
  return pt::wait_until([&] {
    bool listed = false;
    s.on_loop([&] { listed = !list_empty(&s.server()->clients); });
    return listed;
  });
}
#endif

#ifdef PORTICO_ALLOC_HOOK
#define REQUIRE_ALLOC_HOOK()
#else
#define REQUIRE_ALLOC_HOOK() GTEST_SKIP() << "allocation failures need the Debug build"
#endif

const char kGet[] = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(AllocFail, RequestWithoutMemoryClosesTheConnection) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  pt::log_capture_start();
  std::atomic<int> taken{0};
  pt::LoopServer s([&](http_request* r) {
    ++taken;
    return http_response_status(r->client->server, r->id, 200, "OK", nullptr, nullptr, nullptr);
  });
  {
    pt::RawClient c(s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(client_listed(s));
    {
      FailAllocs fail;
      ASSERT_TRUE(c.send(kGet));
      std::string seen;
      EXPECT_TRUE(c.wait_closed(3000, &seen));
      EXPECT_EQ(seen, "");
    }
    EXPECT_TRUE(pt::log_wait("_on_recv_result, parse http message error, code: 1"));
  }
  EXPECT_EQ(taken.load(), 0);
  // The server goes on with the memory back.
  pt::RawClient again(s.port());
  ASSERT_TRUE(again.send(kGet));
  EXPECT_EQ(pt::status_line(again.read_response()), "HTTP/1.1 200 OK");
  EXPECT_EQ(taken.load(), 1);
  s.stop();
#endif
}

TEST(AllocFail, ServerInitWithoutMemoryReturnsNull) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  pt::log_capture_start();
  uint16_t port = 1;
  {
    FailAllocs fail;
    EXPECT_EQ(http_server_init("127.0.0.1", 0, 0, 16, &port), nullptr);
  }
  EXPECT_EQ(pt::log_count_prefix("init server error, err=" + std::to_string(UV_ENOMEM)), 1);
#endif
}

TEST(AllocFail, OffLoopCallsWithoutMemoryAreRefused) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  pt::log_capture_start();
  pt::LoopServer s;
  {
    FailAllocs fail;
    EXPECT_EQ(http_start_recv_buf(s.server(), 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(http_response_status(s.server(), 1, 200, "OK", nullptr, nullptr, nullptr), -1);
    uv_buf_t piece = uv_buf_init(const_cast<char*>("x"), 1);
    EXPECT_EQ(http_continue_write_buf(s.server(), 1, &piece), -1);
    EXPECT_EQ(http_stop_response(s.server(), 1), -1);
    EXPECT_EQ(http_file_send_start(s.server(), 1, "/nonexistent", nullptr, nullptr), -1);
    EXPECT_NE(http_async_call(
                  s.server(), [](void*) {}, nullptr),
              0);
  }
  EXPECT_EQ(pt::log_count("http_start_recv_buf, out of memory, req-id=1"), 1);
  for (const char* call :
       {"http_response_status", "http_continue_write_buf", "http_stop_response", "http_file_send_start"}) {
    EXPECT_EQ(pt::log_count(std::string(call) + ", out of memory, req-id=1", 0), 1) << call;
  }
  s.stop();
#endif
}

// An answer that cannot get its memory fails with its log line; the request can still be
// answered once memory is back.
TEST(AllocFail, AnswersWithoutMemoryFailAndSayWhy) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  struct Case {
    const char* name;
    const char* log;  // followed by the request id
    int32_t result;   // of the call made without memory
  };
  const Case cases[] = {
      {"status", "http_response_status, out of memory, req-id=", -1},
      {"write start", "http_start_write_response, out of memory, req-id=", -1},
      {"file", "http_file_send_start, out of memory, req-id=", -1},
  };
  static std::string path = pt::write_temp_file("alloc_fail.txt", "contents");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::log_capture_start();
    std::atomic<int32_t> result{99};
    std::atomic<int32_t> id{0};
    std::string which = c.name;
    pt::LoopServer s([&](http_request* r) {
      http_server* server = r->client->server;
      id = r->id;
      if (which == "status") {
        FailAllocs fail;
        result = http_response_status(server, r->id, 200, "OK", nullptr, nullptr, nullptr);
      } else if (which == "write start") {
        http_response* response = http_create_response(server, r->id);
        response->status_code = 200;
        {
          FailAllocs fail;
          result = http_start_write_response(server, r->id, response, nullptr, nullptr, nullptr);
        }
        free(response);  // never taken over
      } else {
        FailAllocs fail;
        result = http_file_send_start(server, r->id, path.c_str(), nullptr, nullptr);
      }
      http_response_status(server, r->id, 204, "No Content", nullptr, nullptr, nullptr);
      return 0;
    });
    pt::RawClient client(s.port());
    ASSERT_TRUE(client.send(kGet));
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 204 No Content");
    EXPECT_EQ(result.load(), c.result);
    EXPECT_EQ(pt::log_count(c.log + std::to_string(id.load()), 0), 1);
    s.stop();
  }
#endif
}

// A file start queued from another thread that finds no memory on the loop: the host hears -1
// with the request itself, nothing was written, and the host answers it otherwise.
TEST(AllocFail, QueuedFileStartWithoutMemoryLeavesTheRequestAnswerable) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  pt::log_capture_start();
  static std::atomic<int32_t> id{0};
  static pt::Collected<std::pair<int32_t, int>> ends;
  static std::atomic<bool> real_request{false};
  pt::LoopServer s([](http_request* r) {
    id = r->id;
    return 0;
  });
  std::string path = pt::write_temp_file("queued_alloc_fail.txt", "contents");
  pt::RawClient client(s.port());
  ASSERT_TRUE(client.send(kGet));
  ASSERT_TRUE(pt::wait_until([] { return id != 0; }));
  // The loop waits until everything is queued, so that only the queued start runs without memory.
  std::atomic<bool> go{false};
  ASSERT_EQ(
      http_async_call(
          s.server(),
          [](void* gate) { pt::wait_until([gate] { return static_cast<std::atomic<bool>*>(gate)->load(); }); },
          &go),
      0);
  ASSERT_EQ(http_async_call(
                s.server(), [](void*) { alloc_fail_hook.store(true); }, nullptr),
            0);
  auto end = [](http_request* r, int result) {
    real_request = r->client != nullptr && r->response == nullptr;
    ends.add({r->id, result});
    return 0;
  };
  EXPECT_EQ(http_file_send_start(s.server(), id, path.c_str(), end, nullptr), 0);
  ASSERT_EQ(http_async_call(
                s.server(), [](void*) { alloc_fail_hook.store(false); }, nullptr),
            0);
  go = true;
  ASSERT_TRUE(ends.wait_size(1));
  EXPECT_EQ(ends.at(0), std::make_pair(id.load(), -1));
  EXPECT_TRUE(real_request.load());
  EXPECT_EQ(pt::log_count("http_file_send_start, out of memory, req-id=" + std::to_string(id.load()), 0), 1);
  EXPECT_EQ(client.recv_some(100), "");
  EXPECT_EQ(http_response_status(s.server(), id, 404, "Not Found", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 404 Not Found");
  s.stop();
#endif
}

// nghttp2's own allocations fail with ours: an HTTP/2 connection whose request finds no memory
// closes, and the next connection is answered.
TEST(AllocFail, Http2ConnectionWithoutMemoryCloses) {
  REQUIRE_ALLOC_HOOK();
#ifdef PORTICO_ALLOC_HOOK
  pt::log_capture_start();
  http_server* server = pt::loopback_http_server();
  ASSERT_NE(server, nullptr);
  uint32_t h2c = 2;
  ASSERT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2, &h2c, 4), 0);
  std::atomic<int> taken{0};
  pt::LoopServer s(server, [&](http_request* r) {
    ++taken;
    return http_response_status(r->client->server, r->id, 200, "OK", nullptr, nullptr, nullptr);
  });
  // The preface with empty SETTINGS; a GET of / (HPACK static entries 2, 6, 4, and :authority "x")
  // on stream 1.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\4\0\0\0\0\0", 9);
  const std::string get = std::string("\0\0\6\1\5\0\0\0\1", 9) + "\x82\x86\x84\x01\x01x";
  {
    pt::RawClient c(s.port());
    ASSERT_TRUE(c.send(preface));
    EXPECT_NE(c.recv_some(1000).size(), 0u);  // the server's SETTINGS: the session is made
    {
      FailAllocs fail;
      ASSERT_TRUE(c.send(get));
      EXPECT_TRUE(c.wait_closed(3000));
    }
    EXPECT_TRUE(pt::log_wait("HTTP/2 session receive failed: Out of memory"));
  }
  EXPECT_EQ(taken.load(), 0);
  pt::RawClient again(s.port());
  ASSERT_TRUE(again.send(preface + get));
  // A HEADERS frame (type 1) ending stream 1 answers.
  std::string seen = again.recv_until(std::string("\1\5\0\0\0\1", 6));
  EXPECT_NE(seen.find(std::string("\1\5\0\0\0\1", 6)), std::string::npos);
  EXPECT_EQ(taken.load(), 1);
  s.stop();
#endif
}

}  // namespace
