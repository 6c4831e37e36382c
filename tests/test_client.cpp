// The client record over the wire: accept and the client list, request ids across connections,
// refusal, failed receives, the stop of a response, and accepts that fail (TLS).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/conn.h"
#include "http/request.h"
#include "http/http_server.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/tls_client.h"
#include "transport/tls_engine.h"
#include "transport/transport.h"

namespace {

uint32_t client_count(pt::LoopServer& s) { return s.client_count(); }

// The peer ports of the listed clients, oldest first.
std::vector<uint16_t> listed_ports(pt::LoopServer& s) {
  std::vector<uint16_t> ports;
  s.on_loop([&] {
    http_server* server = s.server();
    for (list_node* n = server->clients.next; n != &server->clients; n = n->next) {
      http_client* client = list_entry(n, http_client, link);
      struct sockaddr_in addr = {};
      int len = sizeof addr;
      uv_tcp_getpeername(client->conn->stream, reinterpret_cast<sockaddr*>(&addr), &len);
      ports.push_back(ntohs(addr.sin_port));
    }
  });
  return ports;
}

TEST(Client, ListKeepsAcceptOrderAndCount) {
  pt::log_capture_start();
  pt::LoopServer s;
  pt::RawClient a(s.port());
  ASSERT_TRUE(pt::log_wait("client count 1"));
  pt::RawClient b(s.port());
  ASSERT_TRUE(pt::log_wait("client count 2"));
  pt::RawClient c(s.port());
  ASSERT_TRUE(pt::log_wait("client count 3"));
  EXPECT_EQ(client_count(s), 3u);
  EXPECT_EQ(listed_ports(s), (std::vector<uint16_t>{a.local_port(), b.local_port(), c.local_port()}));

  // The middle one goes: its head-mode receive sees the end of the stream.
  b.close();
  ASSERT_TRUE(pt::wait_until([&] { return client_count(s) == 2; }));
  EXPECT_EQ(listed_ports(s), (std::vector<uint16_t>{a.local_port(), c.local_port()}));
  EXPECT_EQ(pt::log_count("_on_recv_result, result=0, nread=0", 0), 1);
  EXPECT_EQ(pt::log_count("close client", 3), 1);
  EXPECT_EQ(pt::log_count("client count 2", 2), 1);  // logged after accepts only

  // A reset is a failed receive (the transport's code 5).
  a.reset();
  ASSERT_TRUE(pt::wait_until([&] { return client_count(s) == 1; }));
  EXPECT_EQ(pt::log_count_prefix("_on_recv_result, result=5, nread="), 1);
  EXPECT_EQ(listed_ports(s), (std::vector<uint16_t>{c.local_port()}));

  // The stop closes whoever is left.
  s.stop();
  EXPECT_TRUE(c.wait_closed());
}

// Every accepted connection has TCP keep-alive after 720 s and no Nagle delay, whether it set them
// itself or took them over from the listening socket.
TEST(Client, AcceptedConnectionsHaveKeepAliveAndNoDelay) {
  pt::log_capture_start();
  pt::LoopServer s;
  for (int i = 0; i < 2; ++i) {
    pt::RawClient peer(s.port());
    ASSERT_TRUE(pt::log_wait("client count 1"));
    int keepalive = -1, idle = -1, nodelay = -1;
    s.on_loop([&] {
      http_client* client = list_entry(s.server()->clients.next, http_client, link);
      uv_os_fd_t os_fd;
      ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t*>(client->conn->stream), &os_fd), 0);
      int fd = pt::net_fd(os_fd);
      keepalive = pt::net_getsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE);
#if defined(TCP_KEEPIDLE)
      idle = pt::net_getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE);
#endif
      nodelay = pt::net_getsockopt_int(fd, IPPROTO_TCP, TCP_NODELAY);
    });
    EXPECT_EQ(keepalive, 1);
#if defined(TCP_KEEPIDLE)
    EXPECT_EQ(idle, 720);
#else
    // SIO_KEEPALIVE_VALS sets the times but has no query: that it took is all that shows.
    (void)idle;
    EXPECT_EQ(pt::log_count_prefix("platform_conn_tcp_options, SIO_KEEPALIVE_VALS fail"), 0);
    if (i == 0)
      printf("[  NOTE    ] keep-alive idle time not readable on Windows (SIO_KEEPALIVE_VALS has no query)\n");
#endif
    EXPECT_EQ(nodelay, 1);
    peer.close();
    ASSERT_TRUE(pt::wait_until([&] { return client_count(s) == 0; }));
    pt::log_capture_start();
    // The second round sets them on each connection, as a listener that could not carry them would.
    s.on_loop([&] { s.server()->accepted_configured = false; });
  }
}

TEST(Client, IdsCountAcrossConnections) {
  pt::log_capture_start();
  pt::Collected<std::pair<std::string, int32_t>> ids;
  pt::LoopServer* loop = nullptr;
  pt::LoopServer s([&](http_request* r) {
    ids.add({r->url, r->id});
    http_response_status(loop->server(), r->id, 200, "OK", nullptr, nullptr, nullptr);
    return 0;
  });
  loop = &s;
  const char* targets[] = {"/first", "/second", "/third"};
  for (const char* t : targets) {
    pt::RawClient c(s.port());
    ASSERT_TRUE(c.send(std::string("GET ") + t + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.wait_closed());
  }
  EXPECT_EQ(ids.copy(),
            (std::vector<std::pair<std::string, int32_t>>{{"/first", 1}, {"/second", 2}, {"/third", 3}}));
}

TEST(Client, RefusedRequestGetsNoAnswer) {
  pt::log_capture_start();
  std::atomic<int> calls{0};
  pt::LoopServer s([&](http_request*) {
    ++calls;
    return 1;
  });
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("GET /no HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pt::log_count("call request", 3), 1);
  EXPECT_EQ(pt::log_count("_on_recv_result, parse http message error, code: 1", 0), 1);
  EXPECT_TRUE(pt::wait_until([&] { return client_count(s) == 0; }));
}

// find_request names only live requests, and the stop of a response closes its whole connection.
TEST(Client, FindRequestAndStopResponse) {
  pt::log_capture_start();
  std::atomic<int32_t> id{0};
  pt::LoopServer s([&](http_request* r) {
    id = r->id;
    return 0;
  });
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(pt::wait_until([&] { return id != 0; }));
  bool found = false, zero = true, negative = true, other = true;
  s.on_loop([&] {
    http_request* r = find_request(s.server(), id);
    found = r && std::string(r->url) == "/held";
    zero = find_request(s.server(), 0) != nullptr;
    negative = find_request(s.server(), -1) != nullptr;
    other = find_request(s.server(), id + 1) != nullptr;
  });
  EXPECT_TRUE(found);
  EXPECT_FALSE(zero);
  EXPECT_FALSE(negative);
  EXPECT_FALSE(other);

  EXPECT_EQ(http_stop_response(s.server(), id), 0);
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(pt::wait_until([&] { return client_count(s) == 0; }));
  s.on_loop([&] { found = find_request(s.server(), id) != nullptr; });
  EXPECT_FALSE(found);
  // A second stop for the same id finds nothing and changes nothing.
  EXPECT_EQ(http_stop_response(s.server(), id), 0);
  s.on_loop([] {});
  EXPECT_EQ(pt::log_count("close client", 3), 1);
}

// A close asked for while a callback of the client is on the stack waits for it to return.
TEST(Client, CloseInsideHandlerIsDeferred) {
  pt::log_capture_start();
  std::atomic<bool> still_listed{false};
  pt::LoopServer s([&](http_request* r) {
    http_client* client = r->client;
    close_client(client);
    // Still usable here; the request can no longer be found.
    still_listed = client->recv == RECV_CLOSE_SCHEDULED && find_request(client->server, r->id) == nullptr &&
                   std::string(r->url) == "/x";
    return 0;
  });
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(still_listed);
  EXPECT_TRUE(pt::wait_until([&] { return client_count(s) == 0; }));
  EXPECT_EQ(pt::log_count("close client", 3), 1);
}

// An HTTPS server without a request handler on its own thread, its root for the clients; the
// log is captured from its start on.
struct TlsServer {
  TlsServer() { pt::log_capture_start(); }
  pt::Pem root = pt::make_root("client root");
  pt::Pem leaf = pt::make_cert(root, "client leaf", false);
  // Null when the server could not be made.
  std::unique_ptr<pt::LoopServer> start() {
    http_server* https = pt::https_loopback_server(leaf.cert, leaf.key);
    return https ? std::make_unique<pt::LoopServer>(https, nullptr) : nullptr;
  }
};

TEST(Client, CountedOnlyAfterTheTlsHandshake) {
  TlsServer tls;
  std::unique_ptr<pt::LoopServer> loop = tls.start();
  ASSERT_TRUE(loop);
  pt::LoopServer& s = *loop;
  pt::TlsClient c(s.port(), tls.root.cert);
  ASSERT_TRUE(c.handshake(3000, 1, /*hold_last=*/true));
  // The server waits for the client's last flight: accepted by TCP, not yet by the transport.
  EXPECT_EQ(client_count(s), 0u);
  EXPECT_EQ(pt::log_count_prefix("client count"), 0);
  ASSERT_TRUE(c.flush());
  ASSERT_TRUE(pt::log_wait("client count 1"));
  EXPECT_EQ(client_count(s), 1u);
  // Let the first receive settle into waiting for input before the stop closes the connection.
  auto parked = [&] {
    bool waiting = false;
    s.on_loop([&] {
      http_server* server = s.server();
      if (list_empty(&server->clients)) return;
      http_client* client = list_entry(server->clients.next, http_client, link);
      waiting = client->conn->session->recv_reading;
    });
    return waiting;
  };
  EXPECT_TRUE(pt::wait_until(parked));
}

TEST(Client, FailedTlsHandshakeLeavesNoClient) {
  TlsServer tls;
  std::unique_ptr<pt::LoopServer> loop = tls.start();
  ASSERT_TRUE(loop);
  pt::LoopServer& s = *loop;
  pt::RawClient c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c.wait_closed());
  ASSERT_TRUE(pt::log_wait("_on_accept_result, on_err"));
  std::vector<pt::LogLine> lines = pt::log_lines();
  int fail_at = -1, err_at = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.rfind("_on_accept_result, fail, result=", 0) == 0 && lines[i].level == 1)
      fail_at = static_cast<int>(i);
    if (lines[i].text == "_on_accept_result, on_err" && lines[i].level == 1) err_at = static_cast<int>(i);
  }
  EXPECT_GE(fail_at, 0);
  EXPECT_GT(err_at, fail_at);
  EXPECT_EQ(client_count(s), 0u);
  EXPECT_EQ(pt::log_count_prefix("client count"), 0);
}

// A stop while a TLS accept is still under way: the late accept is not listed (the loop ends).
TEST(Client, StopDuringTlsHandshake) {
  TlsServer tls;
  std::unique_ptr<pt::LoopServer> loop = tls.start();
  ASSERT_TRUE(loop);
  pt::LoopServer& s = *loop;
  pt::TlsClient c(s.port(), tls.root.cert);
  ASSERT_TRUE(c.handshake(3000, 1, /*hold_last=*/true));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    s.stop();
    stopped = true;
  });
  bool in_time = pt::wait_until([&] { return stopped.load(); }, 3000);
  if (!in_time) c.close();  // lets a stuck loop end, so that the test itself ends
  stopper.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(pt::log_count_prefix("client count"), 0);
}

}  // namespace
