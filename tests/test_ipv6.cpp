// IPv6 listeners: a server on ::1, the dual-stack "::" that IPv4 clients reach too, HTTPS on
// ::1, the port search and its log lines, and how each kind of peer's address reads through
// HTTP_OPT_PEER_ADDR at every stated length.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/init_checks.h"
#include "support/net.h"

namespace {

#define SKIP_WITHOUT_IPV6_LOOPBACK()                                                              \
  do {                                                                                            \
    if (!pt::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine"; \
  } while (0)

std::atomic<http_client*> taken_client{nullptr};
std::atomic<int32_t> taken_id{0};

int take_request(http_request* request) {
  pt::set_keepalive(request, 5000);
  taken_client = request->client;
  taken_id = request->id;
  return 0;
}

http_server* server_on(const char* address) {
  return pt::on_test_ports([address](uint16_t first, uint16_t last, uint16_t* port) {
    return http_server_init(address, first, last, 16, port);
  });
}

std::string request_for(uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n";
}

// A request over the client whose handler ran; the connection's client record.  Each server
// numbers its requests from 1: the id seen last is forgotten first.
http_client* connect_request(pt::RawClient* client, uint16_t port) {
  EXPECT_TRUE(client->connected());
  taken_id = 0;
  EXPECT_NE(pt::send_request(*client, request_for(port), taken_id), 0);
  return taken_client;
}


TEST(Ipv6Listen, ServesRequestsOnLoopback) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  pt::log_capture_start();
  http_server* made = server_on("::1");
  ASSERT_NE(made, nullptr);
  pt::LoopServer server(made, take_request);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(pt::log_count("init server success ::1 " + std::to_string(server.port()), 2), 1);

  // Two requests on one kept-alive connection: the connection is served like an IPv4 one.
  pt::RawClient client("::1", server.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    connect_request(&client, server.port());
    int32_t id = taken_id;
    server.on_loop([&] { http_response_status(server.server(), id, 200, "OK", nullptr, nullptr, nullptr); });
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 200 OK");
  }
}

// The port search of an IPv6 address: a taken port is passed over, a range whose every port is
// taken fails with the port and the last error, the address in brackets.
TEST(Ipv6Listen, PortSearchPassesTakenPorts) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  uint16_t taken = 0;
  http_server* first = server_on("::1");
  ASSERT_NE(first, nullptr);
  taken = pt::bound_port(first);

  pt::log_capture_start();
  uint16_t out = 7;
  EXPECT_EQ(http_server_init("::1", taken, taken, 16, &out), nullptr);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(pt::log_count(pt::init_error_line(UV_EADDRINUSE, "[::1]", taken), 0), 1);
  EXPECT_EQ(pt::log_count_prefix("init server success"), 0);

  // The search starts at the taken port and goes up: the test ports above it are still free
  // unless the run is at the very end of them.
  uint16_t last = static_cast<uint16_t>(taken + 20 > pt::test_port_last() ? pt::test_port_last() : taken + 20);
  http_server* second = last > taken ? http_server_init("::1", taken, last, 16, &out) : nullptr;
  if (!second) {
    http_server_stop(first);
    http_server_run(first, nullptr);
    ASSERT_NE(second, nullptr) << "no free test port above " << taken;
  }
  EXPECT_GT(out, taken);
  EXPECT_EQ(pt::bound_port(second), out);
  EXPECT_EQ(pt::log_count("init server success ::1 " + std::to_string(out), 2), 1);
  for (http_server* s : {first, second}) {
    http_server_stop(s);
    http_server_run(s, nullptr);
  }
}

// Texts that are neither family's literal: null at the first reading, no port tried, the
// existing line naming the text as given.
TEST(Ipv6Listen, MalformedIpv6TextsAreRefused) {
  for (const char* addr : {":::", "[::1]", "::1::2", "1::2::3", "::1 ", "12345::", "::g", "%lo"}) {
    SCOPED_TRACE(addr);
    pt::expect_address_refused(addr);
  }
}

// "::" takes IPv4 clients too: an IPv4 client on 127.0.0.1 and an IPv6 client on ::1 reach the
// same server on one port.
TEST(Ipv6Listen, DualStackTakesBothFamilies) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  http_server* made = server_on("::");
  ASSERT_NE(made, nullptr);
  pt::LoopServer server(made, take_request);
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    pt::RawClient client(address, server.port());
    connect_request(&client, server.port());
    int32_t id = taken_id;
    server.on_loop(
        [&] { http_response_status(server.server(), id, 204, "No Content", nullptr, nullptr, nullptr); });
    EXPECT_EQ(pt::status_line(client.read_response()), "HTTP/1.1 204 No Content");
  }
}

// ---- the peer address -----------------------------------------------------------------------
enum class Peer { kIpv4, kMappedIpv4, kIpv6 };

constexpr size_t kGuard = 16;
constexpr unsigned char kFill = 0xa5;
const char* const kIpv6Refusal = "http_get_opt, length too small for an IPv6 peer, level=1 option=7";
const char* const kShortRefusal = "http_get_opt, length too small, level=1 option=7";

struct LengthCase {
  int32_t length;                // stated *length
  int32_t ipv4_size;             // bytes written for an IPv4 peer (direct or v4-mapped), 0 = refused
  int32_t ipv6_size;             // the same for an IPv6 peer
  const char* refusal_for_ipv6;  // the log line of an IPv6 refusal
};

// A stated length of 0 takes the 16 bytes the option always wrote: an IPv6 peer is refused
// rather than written past a 16-byte buffer.  So is every length below 28.
const LengthCase kLengths[] = {
    {0, 16, 0, kIpv6Refusal},  {8, 0, 0, kShortRefusal}, {15, 0, 0, kShortRefusal}, {16, 16, 0, kIpv6Refusal},
    {27, 16, 0, kIpv6Refusal}, {28, 16, 28, nullptr},    {128, 16, 28, nullptr},  // sizeof(struct sockaddr_storage)
};

// Reads the peer address of `client` at every length of the table, on the loop thread, and
// checks what was written against the client's own socket.
void check_peer_lengths(pt::LoopServer* server, http_client* client, Peer peer, uint16_t client_port) {
  for (const LengthCase& c : kLengths) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    const int32_t size = peer == Peer::kIpv6 ? c.ipv6_size : c.ipv4_size;
    std::vector<unsigned char> buf(static_cast<size_t>(c.length == 0 ? 16 : c.length) + kGuard, kFill);
    int32_t len = c.length;
    std::atomic<int32_t> r{99};
    pt::log_capture_start();
    server->on_loop([&] { r = http_get_opt(HTTP_OPT_LEVEL_CLIENT, client, HTTP_OPT_PEER_ADDR, buf.data(), &len); });
    if (size == 0) {
      EXPECT_EQ(r.load(), -1);
      EXPECT_EQ(len, c.length);
      for (unsigned char b : buf) ASSERT_EQ(b, kFill) << "written on a refusal";
      EXPECT_EQ(pt::log_count(peer == Peer::kIpv6 ? c.refusal_for_ipv6 : kShortRefusal, 0), 1);
      continue;
    }
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(len, size);
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) ASSERT_EQ(buf[i], kFill) << "written at " << i;
    if (size == 16) {
      sockaddr_in addr;
      memcpy(&addr, buf.data(), sizeof addr);
      EXPECT_EQ(addr.sin_family, AF_INET);
      EXPECT_EQ(ntohs(addr.sin_port), client_port);
      EXPECT_EQ(ntohl(addr.sin_addr.s_addr), static_cast<uint32_t>(INADDR_LOOPBACK));
      static const unsigned char zero[8] = {};
      EXPECT_EQ(memcmp(addr.sin_zero, zero, sizeof zero), 0);
    } else {
      sockaddr_in6 addr;
      memcpy(&addr, buf.data(), sizeof addr);
      EXPECT_EQ(addr.sin6_family, AF_INET6);
      EXPECT_EQ(ntohs(addr.sin6_port), client_port);
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      EXPECT_EQ(memcmp(&addr.sin6_addr, loopback, sizeof loopback), 0);
    }
  }
}

TEST(Ipv6PeerAddress, EveryPeerKindAtEveryLength) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  struct Kind {
    const char* name;
    const char* listen;
    const char* connect;
    Peer peer;
  } kinds[] = {
      {"IPv4 peer of an IPv4 server", "127.0.0.1", "127.0.0.1", Peer::kIpv4},
      {"IPv4 peer of a dual-stack server (v4-mapped)", "::", "127.0.0.1", Peer::kMappedIpv4},
      {"IPv6 peer of a dual-stack server", "::", "::1", Peer::kIpv6},
      {"IPv6 peer of ::1", "::1", "::1", Peer::kIpv6},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    http_server* made = server_on(k.listen);
    ASSERT_NE(made, nullptr);
    pt::LoopServer server(made, take_request);
    pt::RawClient client(k.connect, server.port());
    http_client* record = connect_request(&client, server.port());
    ASSERT_NE(record, nullptr);
    check_peer_lengths(&server, record, k.peer, client.local_port());
  }
}

// ---- HTTPS ----------------------------------------------------------------------------------
// One request over TLS to [::1]:port on a blocking socket, without verification; what came back
// up to the end of the response head (bounded by the socket's receive time-out).
std::string https_head_over_ipv6(uint16_t port) {
  struct sockaddr_storage addr;
  int len = pt::socket_address("::1", port, &addr);
  int fd = pt::net_socket_of(AF_INET6);
  if (fd < 0) return "";
#if defined(_WIN32)
  DWORD timeout = 3000;
#else
  struct timeval timeout = {3, 0};
#endif
  pt::net_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  pt::net_send_timeout(fd, 3000);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string request = request_for(port);
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      int n;
      while (out.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  pt::net_close(fd);
  return out;
}

TEST(Ipv6Https, ServesOnLoopback) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  pt::Pem root = pt::make_root("IPv6 test root");
  pt::Pem leaf = pt::make_cert(root, "localhost", false);
  for (bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "https_server_init_cert_chain" : "https_server_init");
    http_server* made = pt::on_test_ports([&](uint16_t first, uint16_t last, uint16_t* port) {
      if (!chain)
        return https_server_init("::1", first, last, 16, leaf.cert.c_str(), static_cast<int32_t>(leaf.cert.size()),
                                 leaf.key.c_str(), static_cast<int32_t>(leaf.key.size()), port);
      cert_pem certs[1] = {{leaf.cert.c_str(), static_cast<int32_t>(leaf.cert.size())}};
      return https_server_init_cert_chain("::1", first, last, 16, certs, 1, leaf.key.c_str(),
                                          static_cast<int32_t>(leaf.key.size()), port);
    });
    ASSERT_NE(made, nullptr);
    http_server* s = made;
    pt::LoopServer server(made, [s](http_request* request) {
      http_response_status(s, request->id, 200, "OK", nullptr, nullptr, nullptr);
      return 0;
    });
    EXPECT_EQ(pt::status_line(https_head_over_ipv6(server.port())), "HTTP/1.1 200 OK");
  }
}

}  // namespace
