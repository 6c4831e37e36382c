// http_get_opt / http_set_opt: every level and number, values that go through the system, the
// peer's address, and the client count.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "http/conn.h"
#include "portico.h"
#include "support/harness.h"
#include "support/net.h"

namespace {

std::atomic<http_client*> last_client{nullptr};
std::atomic<int32_t> last_id{0};

int take_request(http_request* request) {
  last_client = request->client;
  last_id = request->id;
  return 0;
}

int progress_cb(http_request*, uint64_t, uint64_t, uint32_t) { return 0; }

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    last_client = nullptr;
    last_id = 0;
    server_ = std::make_unique<pt::LoopServer>(take_request);
    ASSERT_TRUE(server_->running());
  }
  void TearDown() override { server_.reset(); }
  // A connection whose request the handler took; its client record.
  http_client* connect(pt::RawClient* c) {
    EXPECT_NE(pt::send_request(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", last_id), 0);
    return last_client;
  }
  // Runs fn on the loop thread with the client record of such a connection, still open.
  void on_loop_with_client(const std::function<void(http_client*)>& fn) {
    pt::RawClient c(server_->port());
    http_client* client = connect(&c);
    server_->on_loop([&] { fn(client); });
  }
  uint32_t client_count() {
    uint32_t count = 0xdeadbeef;
    int32_t len = 0;
    std::atomic<int32_t> r{99};
    server_->on_loop([&] { r = http_get_opt(HTTP_OPT_LEVEL_SERVER, server_->server(), 0, &count, &len); });
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(len, 4);
    return count;
  }
  std::unique_ptr<pt::LoopServer> server_;
};

struct OptCase {
  const char* name;
  int32_t level;
  int32_t option;
  int32_t get_result;  // 1000: not checked here (system-dependent)
  int32_t set_result;
};

// Results of every level and number for a get and for a set of a 4-byte value (65536: for
// HTTP_OPT_HTTP2 bits it does not know).
TEST_F(Options, LevelAndNumberTable) {
  const OptCase cases[] = {
      {"server_count", 0, 0, 0, -1},         {"server_1", 0, 1, -1, -1},
      {"server_negative", 0, -1, -1, -1},    {"server_15", 0, 15, -1, -1},
      {"server_head_timeout", 0, 16, 0, 0},  {"server_handshake_timeout", 0, 17, 0, 0},
      {"server_body_timeout", 0, 18, 0, 0},  {"server_send_timeout", 0, 19, 0, 0},
      {"server_max_clients", 0, 20, 0, 0},   {"server_max_head", 0, 21, 0, 0},
      {"server_errors", 0, 22, 0, 0},        {"client_chunk", 1, 0, 0, 0},
      {"client_sndbuf", 1, 1, 0, 0},         {"client_rcvbuf", 1, 2, 0, 0},
      {"client_keepalive", 1, 3, 0, 0},      {"client_progress_cb", 1, 4, 0, 0},
      {"client_option5", 1, 5, 0, 0},        {"client_interval", 1, 6, 0, 0},
      {"client_peer", 1, 7, 0, -1},          {"client_8", 1, 8, -1, -1},
      {"client_negative", 1, -1, -1, -1},    {"level_2", 2, 0, -1, -1},
      {"level_negative", -1, 0, -1, -1},     {"server_http2", 0, 23, 0, -1},
      {"server_http2_streams", 0, 25, 0, 0}, {"server_26", 0, 26, -1, -1},
  };
  on_loop_with_client([&](http_client* client) {
    for (const OptCase& oc : cases) {
      void* obj = oc.level == 0 ? static_cast<void*>(server_->server()) : static_cast<void*>(client);
      char value[32] = {};
      int32_t len = oc.option == 7 ? 16 : 4;
      EXPECT_EQ(http_get_opt(oc.level, obj, oc.option, value, &len), oc.get_result) << oc.name;
      int32_t v = 65536;
      // Options 4 and 5 store the value pointer itself: hand them something that stays valid.
      void* set_value = oc.option == 4 ? reinterpret_cast<void*>(progress_cb) : &v;
      EXPECT_EQ(http_set_opt(oc.level, obj, oc.option, set_value, 4), oc.set_result) << oc.name;
    }
  });
}

// Server limits read back what was set, default to 0 (off), and take 4 bytes (a length of 0 or
// more than 4 states room enough; fewer is refused).
TEST_F(Options, ServerLimitsReadBack) {
  server_->on_loop([&] {
    http_server* server = server_->server();
    for (int32_t option = HTTP_OPT_HEAD_TIMEOUT_MS; option <= HTTP_OPT_ERROR_RESPONSES; ++option) {
      uint32_t v = 0xdeadbeef;
      int32_t len = 0;
      EXPECT_EQ(http_get_opt(0, server, option, &v, &len), 0) << option;
      EXPECT_EQ(v, 0u) << option;
      EXPECT_EQ(len, 4) << option;
      uint32_t set = 1000u + static_cast<uint32_t>(option);
      EXPECT_EQ(http_set_opt(0, server, option, &set, 2), -1) << option;
      EXPECT_EQ(http_set_opt(0, server, option, nullptr, 4), -1) << option;
      EXPECT_EQ(http_set_opt(0, server, option, &set, 4), 0) << option;
      EXPECT_EQ(http_get_opt(0, server, option, &v, &len), 0) << option;
      EXPECT_EQ(v, set) << option;
      EXPECT_EQ(http_get_opt(0, server, option, nullptr, &len), -1) << option;
      uint32_t off = 0;
      EXPECT_EQ(http_set_opt(0, server, option, &off, 4), 0) << option;
    }
  });
}

TEST_F(Options, ValuesReadBackAndPointersStored) {
  on_loop_with_client([&](http_client* client) {
    uint32_t v = 1;
    int32_t len = 0;
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_FILE_CHUNK_SIZE, &v, &len), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(len, 4);
    uint32_t chunk = 4096;
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_FILE_CHUNK_SIZE, &chunk, 4), 0);
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_FILE_CHUNK_SIZE, &v, &len), 0);
    EXPECT_EQ(v, 4096u);

    uint32_t interval = 25;
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, 4), 0);
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_PROGRESS_INTERVAL_MS, &v, &len), 0);
    EXPECT_EQ(v, 25u);

    // Keep-alive: the value is the result; buffer and length are not touched.
    int32_t keepalive = 750;
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_KEEPALIVE_MS, &keepalive, 4), 0);
    uint32_t untouched = 0xabcdabcd;
    int32_t len_untouched = 99;
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_KEEPALIVE_MS, &untouched, &len_untouched), 750);
    EXPECT_EQ(untouched, 0xabcdabcdu);
    EXPECT_EQ(len_untouched, 99);
    EXPECT_EQ(client->keepalive_timeout_ms, 750);

    // Pointers: the value argument itself is stored; a get reports the length only.
    int marker = 0;
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_PROGRESS_CB, reinterpret_cast<void*>(progress_cb), 0), 0);
    EXPECT_EQ(client->progress_cb, progress_cb);
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_OPTION5_PTR, &marker, 0), 0);
    EXPECT_EQ(client->option5_ptr, &marker);
    untouched = 0xabcdabcd;
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_OPTION5_PTR, &untouched, &len), 0);
    EXPECT_EQ(untouched, 0xabcdabcdu);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_PROGRESS_CB, nullptr, 0), 0);
    EXPECT_EQ(client->progress_cb, nullptr);
  });
}

// Socket buffer sizes go to the system and come back as the system reports them.
TEST_F(Options, SocketBufferSizesThroughTheSystem) {
  on_loop_with_client([&](http_client* client) {
    for (int32_t option : {HTTP_OPT_SNDBUF, HTTP_OPT_RCVBUF}) {
      int set = 32768;
      EXPECT_EQ(http_set_opt(1, client, option, &set, sizeof set), 0);
      int got = 0;
      int32_t len = sizeof got;
      EXPECT_EQ(http_get_opt(1, client, option, &got, &len), 0);
      EXPECT_EQ(len, 4);
#ifdef __linux__
      EXPECT_EQ(got, 2 * set);  // Linux reports the doubled size it reserves
#else
      EXPECT_GE(got, set);
#endif
      // A length too short for the value is the system's refusal.
      EXPECT_EQ(http_set_opt(1, client, option, &set, 1), -1);
    }
  });
}

// An IPv4 peer reads as the 16-byte sockaddr_in whatever room is stated beyond it: 0, 16, the
// 28 of an IPv6 address, a sockaddr_storage (IPv6 peers: test_ipv6.cpp).
TEST_F(Options, PeerAddressOfAnIpv4Connection) {
  pt::RawClient c(server_->port());
  http_client* client = connect(&c);
  for (int32_t stated : {0, 16, 28, 128}) {
    SCOPED_TRACE("length " + std::to_string(stated));
    unsigned char value[128 + 16];
    memset(value, 0xee, sizeof value);
    int32_t len = stated;
    std::atomic<int32_t> r{99};
    server_->on_loop([&] { r = http_get_opt(1, client, HTTP_OPT_PEER_ADDR, value, &len); });
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(len, 16);
    sockaddr_in addr;
    memcpy(&addr, value, sizeof addr);
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(ntohs(addr.sin_port), c.local_port());
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    static const unsigned char zero[8] = {};
    EXPECT_EQ(memcmp(addr.sin_zero, zero, sizeof zero), 0);
    for (size_t i = 16; i < sizeof value; ++i) ASSERT_EQ(value[i], 0xee) << "written at " << i;
  }
}

TEST_F(Options, ClientCountFollowsConnections) {
  EXPECT_EQ(client_count(), 0u);
  std::vector<std::unique_ptr<pt::RawClient>> clients;
  // No request: each connection keeps a receive outstanding, so a peer's close is noticed.
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<pt::RawClient>(server_->port()));
  EXPECT_TRUE(pt::wait_until([&] { return client_count() == 3; }));
  EXPECT_EQ(pt::log_count("client count 3", 2), 1);
  clients[1]->close();
  EXPECT_TRUE(pt::wait_until([&] { return client_count() == 2; }));
  clients.clear();
  EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
}

// The size of the fixed-size value a get writes (get) or a set reads (!get) for each option; 0
// where the option has none (texts, pointers passed as the value, the keep-alive read as the
// result, numbers that are refused).
int32_t value_size(int32_t level, int32_t option, bool get) {
  if (level == 0) {
    if (option == 0 || option == 32) return get ? 4 : 0;
    if ((option >= 16 && option <= 22) || option == 33 || option == 34) return 4;
    return 0;
  }
  if (option == 0 || option == 1 || option == 2 || option == 6) return 4;
  if (option == 3) return get ? 0 : 4;
  if (option == 7) return get ? 16 : 0;
  return 0;
}

constexpr size_t kGuard = 16;
constexpr unsigned char kFill = 0xa5;

// A buffer of `room` bytes followed by guard bytes, all filled; what lies past `from` must stay.
struct Guarded {
  explicit Guarded(size_t room) : bytes(room + kGuard, kFill) {}
  bool untouched_from(size_t from) const {
    for (size_t i = from; i < bytes.size(); ++i)
      if (bytes[i] != kFill) return false;
    return true;
  }
  std::vector<unsigned char> bytes;
};

// Every option number at both levels: a stated length from 1 to one less than the value's size
// (or negative) is refused with nothing written; 0 and a larger length write the value and
// nothing past it; a get never writes past the length it was given.
TEST_F(Options, GetLengthsAreRespected) {
  on_loop_with_client([&](http_client* client) {
    for (int32_t level : {0, 1}) {
      void* obj = level == 0 ? static_cast<void*>(server_->server()) : static_cast<void*>(client);
      for (int32_t option = -1; option <= 40; ++option) {
        SCOPED_TRACE("level " + std::to_string(level) + " option " + std::to_string(option));
        int32_t size = value_size(level, option, true);
        std::vector<int32_t> short_lengths{-1};
        for (int32_t n = 1; n < size; ++n) short_lengths.push_back(n);
        for (int32_t stated : short_lengths) {
          Guarded buf(static_cast<size_t>(size > 0 ? size : 1));
          int32_t len = stated;
          int32_t r = http_get_opt(level, obj, option, buf.bytes.data(), &len);
          if (size > 0) {
            EXPECT_EQ(r, -1) << stated;
            EXPECT_TRUE(buf.untouched_from(0)) << stated;
            EXPECT_EQ(len, stated);
          } else {
            EXPECT_TRUE(buf.untouched_from(stated > 0 ? static_cast<size_t>(stated) : 0)) << stated;
          }
        }
        if (size == 0) continue;
        for (int32_t stated : {0, size, size + 8}) {
          Guarded buf(static_cast<size_t>(size) + 8);
          int32_t len = stated;
          EXPECT_EQ(http_get_opt(level, obj, option, buf.bytes.data(), &len), 0) << stated;
          EXPECT_EQ(len, size) << stated;
          EXPECT_TRUE(buf.untouched_from(static_cast<size_t>(size))) << stated;
        }
      }
    }
  });
}

// The same for sets of fixed-size values: a short length is refused and nothing is read (the
// value lies in a heap block of exactly that length, which the address sanitizer watches) and
// the option keeps its value; 0 and a larger length set it.
TEST_F(Options, SetLengthsAreRespected) {
  on_loop_with_client([&](http_client* client) {
    for (int32_t level : {0, 1}) {
      void* obj = level == 0 ? static_cast<void*>(server_->server()) : static_cast<void*>(client);
      for (int32_t option = -1; option <= 40; ++option) {
        int32_t size = value_size(level, option, false);
        if (size == 0) continue;
        SCOPED_TRACE("level " + std::to_string(level) + " option " + std::to_string(option));
        auto current = [&] {
          if (level == 1 && option == HTTP_OPT_KEEPALIVE_MS)
            return static_cast<int64_t>(client->keepalive_timeout_ms);
          uint32_t v = 0;
          int32_t len = 4;
          EXPECT_EQ(http_get_opt(level, obj, option, &v, &len), 0);
          return static_cast<int64_t>(v);
        };
        int64_t before = current();
        for (int32_t stated = -1; stated < size; ++stated) {
          if (stated == 0) continue;
          std::unique_ptr<unsigned char[]> exact(new unsigned char[stated > 0 ? stated : 1]);
          memset(exact.get(), 0x7f, static_cast<size_t>(stated > 0 ? stated : 1));
          EXPECT_EQ(http_set_opt(level, obj, option, exact.get(), stated), -1) << stated;
          EXPECT_EQ(current(), before) << stated;
        }
        uint32_t one = 1;
        for (int32_t stated : {0, size, size + 8}) {
          std::vector<unsigned char> value(static_cast<size_t>(size) + 8, 0);
          uint32_t v = 1 + static_cast<uint32_t>(stated);
          if (level == 1 && (option == HTTP_OPT_SNDBUF || option == HTTP_OPT_RCVBUF)) v = 65536;
          if (level == 0 && option >= 33) v = one;
          memcpy(value.data(), &v, 4);
          EXPECT_EQ(http_set_opt(level, obj, option, value.data(), stated), 0) << stated;
        }
        // Back to what it was (the socket sizes stay as the system made them).
        uint32_t restore = static_cast<uint32_t>(before);
        if (!(level == 1 && (option == HTTP_OPT_SNDBUF || option == HTTP_OPT_RCVBUF))) {
          EXPECT_EQ(http_set_opt(level, obj, option, &restore, 4), 0);
        }
      }
    }
  });
}

// Null objects and buffers are refused instead of crashing.
TEST_F(Options, NullArgumentsAreRefused) {
  on_loop_with_client([&](http_client* client) {
    int32_t len = 4;
    uint32_t v = 0;
    EXPECT_EQ(http_get_opt(0, nullptr, 0, &v, &len), -1);
    EXPECT_EQ(http_get_opt(1, nullptr, 0, &v, &len), -1);
    EXPECT_EQ(http_set_opt(1, nullptr, 0, &v, 4), -1);
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_FILE_CHUNK_SIZE, nullptr, &len), -1);
    EXPECT_EQ(http_get_opt(1, client, HTTP_OPT_PEER_ADDR, &v, nullptr), -1);
    EXPECT_EQ(http_set_opt(1, client, HTTP_OPT_KEEPALIVE_MS, nullptr, 4), -1);
  });
}

}  // namespace
