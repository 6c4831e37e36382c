// Socket creation through a replaced protocol catalog: lookup once per family, the later of two
// matches, a catalog larger than the first buffer, and every fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/harness.h"
#include "support/net.h"
#include "platform/platform.h"
#include "transport/socket.h"

namespace {

// Drives CreateNonLSPSocket through a table of replaced platform functions that read and update
// one FakeCatalog. A test fills the entries and the failure counters, asks for a socket, then
// checks the recorded calls and the captured log lines. The functions take no context argument, so
// they reach the catalog through a global pointer that is set only between SetUp and TearDown. A
// failure counter is a budget: a failing call uses up one, and at 0 the calls make real sockets
// again.
struct FakeCatalog {
  std::vector<platform_protocol_info> entries;
  int enum_calls = 0;
  int fail_provider = 0;               // socket_on_provider calls that fail
  int fail_plain_tcp = 0;              // plain_socket(..., 6) calls that fail
  int fail_plain_any = 0;              // plain_socket(..., 0) calls that fail
  std::vector<uint32_t> provider_ids;  // catalog_id seen by socket_on_provider (0: none)
  std::vector<int> plain_protocols;
  int err = 0;
};
FakeCatalog* fake = nullptr;

// Models an enumeration done in two calls: a buffer that is too short gets the needed byte count
// in *len, an error code and -1, so the caller can retry with enough room. On success the result
// is the number of entries, not bytes.
int fake_enum(const int32_t*, platform_protocol_info* buf, uint32_t* len) {
  ++fake->enum_calls;
  uint32_t need = static_cast<uint32_t>(fake->entries.size() * sizeof(platform_protocol_info));
  if (*len < need) {
    *len = need;
    fake->err = PLATFORM_ENOBUFS;
    return -1;
  }
  // An empty vector may hand out a null data pointer, which memcpy must not get even for 0 bytes.
  if (!fake->entries.empty()) memcpy(buf, fake->entries.data(), need);
  return static_cast<int>(fake->entries.size());
}

platform_socket fake_provider(int32_t family, int32_t type, int32_t protocol, const platform_protocol_info* info) {
  // A null info is recorded as 0, so the entries a test expects to see chosen carry ids other than
  // 0.
  fake->provider_ids.push_back(info ? info->catalog_id : 0);
  if (fake->fail_provider > 0) {
    --fake->fail_provider;
    fake->err = 10047;
    return PLATFORM_INVALID_SOCKET;
  }
  return static_cast<platform_socket>(pt::net_raw_socket(family, type, protocol));
}

platform_socket fake_plain(int32_t family, int32_t type, int32_t protocol) {
  fake->plain_protocols.push_back(protocol);
  // Bound by reference so that the decrement below reaches the chosen counter. Any protocol other
  // than 0 draws on fail_plain_tcp, not just 6.
  int& fails = protocol == 0 ? fake->fail_plain_any : fake->fail_plain_tcp;
  if (fails > 0) {
    --fails;
    fake->err = 10044;
    return PLATFORM_INVALID_SOCKET;
  }
  return static_cast<platform_socket>(pt::net_raw_socket(family, type, protocol));
}

int fake_last_error() { return fake->err; }
int fake_close(platform_socket s) { return pt::net_close(static_cast<int>(s)); }

// The initialiser is positional: the functions must stay in the order of the members of
// platform_ops.
const platform_ops kFakeOps = {fake_enum, fake_provider, fake_plain, fake_last_error, fake_close};

// With base false, one flipped bit in the provider id is enough to stop the entry from matching
// while its family and type still do.
platform_protocol_info entry(int family, int type, uint32_t id, bool base = true) {
  platform_protocol_info info;
  memset(&info, 0, sizeof info);
  info.provider_id = PLATFORM_BASE_PROVIDER;
  if (!base) info.provider_id.d1 ^= 1;
  info.address_family = family;
  info.socket_type = type;
  info.protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  info.catalog_id = id;
  return info;
}

class SocketCreation : public ::testing::Test {
 protected:
  // The cache outlives a single test, so it is reset here; otherwise a lookup remembered from an
  // earlier catalog would hide this one.
  void SetUp() override {
    fake = &catalog;
    platform_set(&kFakeOps);
    socket_reset_provider_cache();
    pt::log_capture_start();
  }
  void TearDown() override {
    // The fake table is taken out before the pointer is cleared, because its functions use fake
    // without a null check.
    platform_set(nullptr);
    socket_reset_provider_cache();
    fake = nullptr;
  }
  void expect_socket(int family) {
    platform_socket s = CreateNonLSPSocket(family);
    EXPECT_NE(s, PLATFORM_INVALID_SOCKET);
    if (s != PLATFORM_INVALID_SOCKET) pt::net_close(static_cast<int>(s));
  }
  FakeCatalog catalog;
};

TEST_F(SocketCreation, NoMatchIsLoggedOnceAndNeverLookedUpAgain) {
  // Neither entry qualifies: the first is a datagram entry, the second a stream entry of another
  // provider.
  catalog.entries = {entry(AF_INET, SOCK_DGRAM, 1), entry(AF_INET, SOCK_STREAM, 2, false)};
  expect_socket(AF_INET);
  expect_socket(AF_INET);
  EXPECT_EQ(catalog.enum_calls, 1);
  EXPECT_EQ(pt::log_count("CreateNonLSPSocket, _GetBaseProviderInfo fail, af=2, type=1", 1), 1);
  // The failed lookup is remembered, yet both calls still try the provider function, with no info.
  EXPECT_EQ(catalog.provider_ids, (std::vector<uint32_t>{0, 0}));
}

TEST_F(SocketCreation, TheLaterOfTwoMatchesIsUsed) {
  // 11 and 13 both match AF_INET and 12 belongs to the other family, so 13 must win.
  catalog.entries = {entry(AF_INET, SOCK_STREAM, 11), entry(AF_INET6, SOCK_STREAM, 12),
                     entry(AF_INET, SOCK_STREAM, 13)};
  expect_socket(AF_INET);
  EXPECT_EQ(catalog.provider_ids, (std::vector<uint32_t>{13}));
  EXPECT_EQ(pt::log_lines().size(), 0u);
}

TEST_F(SocketCreation, ACatalogLargerThanTheFirstBufferIsEnumeratedAgain) {
  // The division rounds down, so the 20 extra rows push the total past 8192 bytes whatever the
  // entry size. The only match goes last, where a shortened list would miss it.
  size_t rows = 8192 / sizeof(platform_protocol_info) + 20;
  for (size_t i = 0; i < rows; ++i) catalog.entries.push_back(entry(AF_INET, SOCK_DGRAM, static_cast<uint32_t>(i)));
  catalog.entries.push_back(entry(AF_INET, SOCK_STREAM, 999));
  expect_socket(AF_INET);
  EXPECT_EQ(catalog.enum_calls, 2);
  EXPECT_EQ(catalog.provider_ids, (std::vector<uint32_t>{999}));
}

TEST_F(SocketCreation, OtherFamiliesAreNotLookedUp) {
  catalog.entries = {entry(AF_INET, SOCK_STREAM, 1)};
  platform_socket s = CreateNonLSPSocket(AF_UNIX);  // stream/TCP on AF_UNIX fails every way
  if (s != PLATFORM_INVALID_SOCKET) pt::net_close(static_cast<int>(s));
  EXPECT_EQ(catalog.enum_calls, 0);
  // An assertion, since the next line indexes element 0.
  ASSERT_FALSE(catalog.provider_ids.empty());
  EXPECT_EQ(catalog.provider_ids[0], 0u);
}

TEST_F(SocketCreation, Fallbacks) {
  // With budgets 1, 1, 0 the provider call fails, then protocol 6 fails, then protocol 0 makes the
  // socket: two plain calls and two messages. Each failed step adds one message, which is why the
  // checks below are cumulative.
  struct Case {
    const char* name;
    int fail_provider, fail_tcp, fail_any;
    std::vector<int> plain_protocols;
    bool made;
    int messages;
  } cases[] = {
      {"provider works", 0, 0, 0, {}, true, 0},
      {"ordinary TCP socket", 1, 0, 0, {IPPROTO_TCP}, true, 1},
      {"protocol 0", 1, 1, 0, {IPPROTO_TCP, 0}, true, 2},
      {"nothing works", 1, 1, 1, {IPPROTO_TCP, 0}, false, 3},
  };
  catalog.entries = {entry(AF_INET, SOCK_STREAM, 5)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarted for each row, so the message counts cover that row alone.
    pt::log_capture_start();
    catalog.fail_provider = c.fail_provider;
    catalog.fail_plain_tcp = c.fail_tcp;
    catalog.fail_plain_any = c.fail_any;
    catalog.plain_protocols.clear();
    platform_socket s = CreateNonLSPSocket(AF_INET);
    EXPECT_EQ(s != PLATFORM_INVALID_SOCKET, c.made);
    if (s != PLATFORM_INVALID_SOCKET) pt::net_close(static_cast<int>(s));
    EXPECT_EQ(catalog.plain_protocols, c.plain_protocols);
    EXPECT_EQ(static_cast<int>(pt::log_lines().size()), c.messages);
    if (c.messages >= 1) {
      // Only the prefix is compared, because the info address after 0x differs between runs.
      EXPECT_EQ(pt::log_count_prefix("CreateNonLSPSocket, WSASocket fail, af=2, type=1, protocol=6, info=0x"), 1);
    }
    if (c.messages >= 2) {
      EXPECT_EQ(pt::log_count("CreateNonLSPSocket, socket fail, af=2, type=1, protocol=6, err=10044"), 1);
    }
    if (c.messages >= 3) {
      EXPECT_EQ(pt::log_count("CreateNonLSPSocket, socket fail, af=2, type=1, protocol=0, err=10044"), 1);
    }
  }
}

TEST_F(SocketCreation, ServerCreationFailsWhenNoSocketCanBeMade) {
  catalog.entries = {entry(AF_INET, SOCK_STREAM, 5)};
  // One failure per step covers exactly one creation attempt; a second attempt would get a real
  // socket.
  catalog.fail_provider = catalog.fail_plain_tcp = catalog.fail_plain_any = 1;
  uint16_t out = 5;
  EXPECT_EQ(http_server_init("127.0.0.1", 0, 0, 8, &out), nullptr);
  EXPECT_EQ(pt::log_count("init server error, err=-1 addr=127.0.0.1:0", 0), 1);
}

TEST_F(SocketCreation, NullArgumentsMakeNoSocket) {
  // Both stay uninitialised: only their addresses are passed, and the calls must return -1 before
  // reading them.
  uv_tcp_t handle;
  uv_loop_t loop;
  EXPECT_EQ(uv_client_tcp_init(nullptr, &handle), -1);
  EXPECT_EQ(uv_client_tcp_init(&loop, nullptr), -1);
  EXPECT_TRUE(catalog.provider_ids.empty());
}

}  // namespace
