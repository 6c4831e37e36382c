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
    EXPECT_NE(http_async_call(s.server(), [](void*) {}, nullptr), 0);
  }
  EXPECT_EQ(pt::log_count("http_start_recv_buf, out of memory, req-id=1"), 1);
  s.stop();
#endif
}

}  // namespace
