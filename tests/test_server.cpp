// Server creation on a port range, run, stop, and the release at the end of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/init_checks.h"
#include "support/net.h"

namespace {

// A listening socket that keeps a port taken for the test's duration.
struct PortBlocker {
  // Stays -1 unless both bind and listen succeed; ok() and the destructor rely on that.
  int fd = -1;
  explicit PortBlocker(uint16_t port) {
    fd = pt::net_socket();
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen is not an error here: it leaves fd at -1, which is how free_run
    // learns that a port is taken.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
      pt::net_close(fd);
      fd = -1;
    }
  }
  ~PortBlocker() {
    if (fd >= 0) pt::net_close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// First port of a run of `count` test ports that are free now, picked at random so that programs
// running side by side rarely probe the same run.
uint16_t free_run(int count) {
  // Returns 0 when no run is found, so callers must check for it. The ports are only probed, not
  // reserved: another program can still take one between this call and its use.
  std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  // Start offsets are drawn below span so that the whole run stays inside the test range. With 100
  // ports and a count of 5, span is 95, the highest start offset is 94 and that run ends at offset
  // 98. The range must hold more than count ports, as span is used as a divisor.
  const unsigned span = static_cast<unsigned>(pt::test_port_last() - pt::test_port_base()) + 1 -
                        static_cast<unsigned>(count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t base = static_cast<uint16_t>(pt::test_port_base() + rng() % span);
    bool all = true;
    for (int i = 0; i < count && all; ++i) {
      // The probe closes its socket at the end of each pass, so the port is free again for the
      // caller.
      PortBlocker probe(static_cast<uint16_t>(base + i));
      all = probe.ok();
    }
    if (all) return base;
  }
  return 0;
}


TEST(ServerInit, PortSearch) {
  struct Case {
    const char* name;
    int taken;  // ports taken from base on
    int first;  // offsets from base
    int last;
    int expect;     // offset of the port used, or -1 for null
    int fail_port;  // offset named by the failure message
  } cases[] = {
      {"single port", 0, 0, 0, 0, 0},
      {"first ports taken", 2, 0, 3, 2, 0},
      {"all taken", 3, 0, 2, -1, 2},
      {"reversed range tries first only", 1, 0, -1, -1, 0},
      {"reversed range, first free", 0, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five ports cover every offset the cases use: once base has moved up by one, they are base -
    // 1 to base + 3.
    uint16_t base = free_run(5);
    ASSERT_NE(base, 0);
    base = static_cast<uint16_t>(base + 1);  // room for a last port below base
    std::vector<PortBlocker*> blockers;
    // Held by pointer because a copied PortBlocker would share the descriptor, and the first copy
    // destroyed would free the port.
    for (int i = 0; i < c.taken; ++i) blockers.push_back(new PortBlocker(static_cast<uint16_t>(base + i)));
    pt::log_capture_start();
    // Starts non-zero so that the 0 written by a failed search can be told from an untouched
    // value.
    uint16_t out = 12345;
    http_server* s = http_server_init("127.0.0.1", static_cast<uint16_t>(base + c.first),
                                      static_cast<uint16_t>(base + c.last), 16, &out);
    if (c.expect < 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(out, 0);
      // The one failure line names the last port tried. With offsets 0 to 2 all taken that is base
      // + 2; with the reversed range 0 to -1 it is base itself, although base - 1 is free.
      EXPECT_EQ(pt::log_count(pt::init_error_line(UV_EADDRINUSE, "127.0.0.1", base + c.fail_port), 0), 1);
      EXPECT_EQ(pt::log_count_prefix("init server success"), 0);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(out, base + c.expect);
      EXPECT_EQ(pt::bound_port(s), base + c.expect);
      EXPECT_EQ(pt::log_count("init server success 127.0.0.1 " + std::to_string(base + c.expect), 2), 1);
      // Stopping first makes the run below return instead of blocking. The run is still needed,
      // since the server is released at its end.
      http_server_stop(s);
      http_server_run(s, nullptr);
    }
    for (PortBlocker* b : blockers) delete b;
  }
}

TEST(ServerInit, RangeEndingAt65535StopsThere) {
  // Both ports are taken so that the search has to go past 65535. A uint16_t incremented there
  // wraps to 0, and binding port 0 would succeed on a port picked by the system, so a null result
  // shows that the search ended.
  PortBlocker a(65534), b(65535);
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "ports 65534/65535 are in use on this machine";
  pt::log_capture_start();
  uint16_t out = 1;
  EXPECT_EQ(http_server_init("127.0.0.1", 65534, 65535, 16, &out), nullptr);
  EXPECT_EQ(pt::log_count(pt::init_error_line(UV_EADDRINUSE, "127.0.0.1", 65535)), 1);
  EXPECT_EQ(pt::log_count_prefix("init server error"), 1);
}

TEST(ServerInit, PortZeroLetsTheSystemChoose) {
  pt::log_capture_start();
  uint16_t out = 77;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 16, &out);
  ASSERT_NE(s, nullptr);
  // out reports the port that was asked for, here 0; the port really in use has to be read from
  // the socket.
  EXPECT_EQ(out, 0);
  EXPECT_NE(pt::bound_port(s), 0);
  EXPECT_EQ(pt::log_count("init server success 127.0.0.1 0"), 1);
  http_server_stop(s);
  http_server_run(s, nullptr);
}

// Neither dotted IPv4 nor an IPv6 literal (those are tested in test_ipv6.cpp).
TEST(ServerInit, AddressThatIsNeitherIpv4NorIpv6) {
  // Host names are not looked up, and short forms, octets above 255, port suffixes and bracketed
  // IPv6 are refused too.
  for (const char* addr : {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4:80", "[::1]"}) {
    SCOPED_TRACE(addr);
    pt::expect_address_refused(addr);
  }
}

// Creation arguments that are missing or out of range: null, nothing made, *out_port untouched;
// the plain creator logs its failure line, the HTTPS ones refuse silently before building a context.
TEST(ServerInit, BadArgumentsAreRefused) {
  // Just the 28-byte opening line, with no certificate behind it: the cases expect refusal before
  // the text matters.
  const char* pem = "-----BEGIN CERTIFICATE-----\n";
  cert_pem entry{pem, 28};
  cert_pem null_entry{nullptr, 28};
  cert_pem negative_entry{pem, -1};
  uint16_t port = 4321;
  struct Case {
    const char* name;
    std::function<http_server*()> make;
    std::string log;  // the one line expected, or "" for none
  } cases[] = {
      {"http: null address", [&] { return http_server_init(nullptr, 0, 0, 8, &port); },
       pt::init_error_line(UV_EINVAL, "(null)", 0)},
      {"http: null out_port", [&] { return http_server_init("127.0.0.1", 0, 0, 8, nullptr); },
       pt::init_error_line(UV_EINVAL, "127.0.0.1", 0)},
      {"https: null out_port", [&] { return https_server_init("127.0.0.1", 0, 0, 8, pem, 28, pem, 28, nullptr); },
       ""},
      {"https: negative cert length",
       [&] { return https_server_init("127.0.0.1", 0, 0, 8, pem, -1, pem, 28, &port); }, ""},
      {"https: negative key length",
       [&] { return https_server_init("127.0.0.1", 0, 0, 8, pem, 28, pem, -5, &port); }, ""},
      {"https: null key", [&] { return https_server_init("127.0.0.1", 0, 0, 8, pem, 28, nullptr, 28, &port); }, ""},
      {"chain: null out_port",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, 1, pem, 28, nullptr); }, ""},
      {"chain: negative count",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, -1, pem, 28, &port); }, ""},
      {"chain: null certificates",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, nullptr, 1, pem, 28, &port); }, ""},
      {"chain: null certificate text",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &null_entry, 1, pem, 28, &port); }, ""},
      {"chain: negative certificate length",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &negative_entry, 1, pem, 28, &port); }, ""},
      {"chain: negative key length",
       [&] { return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, 1, pem, -1, &port); }, ""},
      {"chain: null address",
       [&] { return https_server_init_cert_chain(nullptr, 0, 0, 8, &entry, 1, pem, 28, &port); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::log_capture_start();
    // The lambdas capture port by reference, so it is reset before each call to keep one case's
    // write from reaching the next.
    port = 4321;
    EXPECT_EQ(c.make(), nullptr);
    EXPECT_EQ(port, 4321);
    std::vector<pt::LogLine> lines = pt::log_lines();
    if (!c.log.empty()) {
      // Must be an ASSERT: the lines below index the first element, which an empty vector does not
      // have.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, c.log);
      EXPECT_EQ(lines[0].level, 0);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A host call queued for a server that is stopping is refused: stopped before its run, or
// stopped from another thread while the loop is busy (the stop has not run yet).  Calls queued
// before the stop still run.
TEST(ServerRun, AsyncCallOnAStoppingServerIsRefused) {
  // Static because a lambda passed as a plain function pointer cannot capture. Statics are
  // initialised once per process, hence the explicit reset.
  static std::atomic<int> ran{0};
  ran = 0;
  auto count = [](void*) { ++ran; };
  uint16_t out;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 16, &out);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(http_async_call(s, count, nullptr), 0);
  http_server_stop(s);
  pt::log_capture_start();
  EXPECT_EQ(http_async_call(s, count, nullptr), -1);
  http_server_run(s, nullptr);
  // Exactly 1: the call accepted before the stop ran, and the refused one did not.
  EXPECT_EQ(ran, 1);

  ran = 0;
  s = http_server_init("127.0.0.1", 0, 0, 16, &out);
  ASSERT_NE(s, nullptr);
  static std::atomic<bool> release{false};
  static std::atomic<bool> inside{false};
  release = false;
  inside = false;
  std::thread loop([s] { http_server_run(s, nullptr); });
  // Occupies the loop thread until release is set, or for 5 seconds at most, so that the stop
  // below stays queued.
  EXPECT_EQ(http_async_call(
                s,
                [](void*) {
                  inside = true;
                  pt::wait_until([] { return release.load(); }, 5000);
                },
                nullptr),
            0);
  // Without this wait the stop could be handled before the busy call began, and the case would not
  // be the one intended.
  ASSERT_TRUE(pt::wait_until([] { return inside.load(); }));
  http_server_stop(s);  // queued behind the busy call
  EXPECT_EQ(http_async_call(s, count, nullptr), -1);
  // Set only after the refusal is checked; the loop then leaves the busy call, reaches the queued
  // stop and ends, which lets join return.
  release = true;
  loop.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(http_async_call(nullptr, count, nullptr), -1);
}

TEST(ServerRun, StopBeforeRunReturnsAfterOneTurn) {
  pt::log_capture_start();
  http_server* s = pt::loopback_http_server(16);
  ASSERT_NE(s, nullptr);
  http_server_stop(s);
  http_server_run(s, nullptr);
  EXPECT_EQ(pt::log_count("close server & stop loop", 2), 1);
}

TEST(ServerRun, RunBlocksUntilStoppedFromAnotherThread) {
  http_server* s = pt::loopback_http_server(16);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    http_server_run(s, nullptr);
    returned = true;
  });
  // A slow machine cannot make this check fail wrongly: a late start only leaves returned false
  // for longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  http_server_stop(s);
  loop.join();
  EXPECT_TRUE(returned.load());
}

TEST(ServerRun, StopFromTheLoopThreadIsImmediate) {
  pt::LoopServer server;
  ASSERT_NE(server.server(), nullptr);
  http_server* s = server.server();
  pt::log_capture_start();
  // The server pointer is captured by value, and the stop is called on the thread that is running
  // the loop.
  server.on_loop([s] { http_server_stop(s); });
  EXPECT_TRUE(pt::log_wait("close server & stop loop"));
  // No server.stop() is needed first, as the call above has already told the loop to end.
  server.join();
}

TEST(ServerRun, NullStopIsIgnored) { http_server_stop(nullptr); }

TEST(ServerRun, RepeatedCyclesReleaseEverything) {
  for (int i = 0; i < 20; ++i) {
    pt::LoopServer server;
    ASSERT_NE(server.server(), nullptr);
    // Declared after the server, so it is destroyed first but is still open when stop() is called.
    pt::RawClient c(server.port());
    EXPECT_TRUE(c.connected());
    server.stop();
  }
}

TEST(ServerRun, ClosesConnectedClientsWhenStopped) {
  pt::LoopServer server;
  pt::RawClient a(server.port()), b(server.port());
  // A connect can complete in the kernel's backlog before the server has accepted it, so the test
  // polls until both clients are counted. The count is read on the loop thread, into locals that
  // on_loop must fill before it returns.
  ASSERT_TRUE(pt::wait_until([&] {
    uint32_t n = 0;
    int32_t len = 0;
    server.on_loop([&] { http_get_opt(HTTP_OPT_LEVEL_SERVER, server.server(), HTTP_OPT_CLIENT_COUNT, &n, &len); });
    return n == 2;
  }));
  server.stop();
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
}

}  // namespace
