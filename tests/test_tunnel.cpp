// Connections that change protocol, over raw sockets: an echo host answers "Upgrade: echo" with
// 101 and writes back every piece it receives; what the peer sends after the head (in the same
// write or later) comes back unparsed, both ends can close the tunnel, the send and body
// time-outs end it, and an Upgrade request answered as an ordinary one closes after its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "portico.h"
#include "support/harness.h"
#include "support/net.h"

namespace {

http_server* g_server = nullptr;

// What the handler does with a request.
enum class Host {
  kEcho,      // 101, reception started in the handler, every piece written back
  kEchoLate,  // the same, reception started once the 101 is out
  kRefuse,    // 101, the first received piece refused (on_recv_data returns 1)
  kFlood,     // 101, 64 KiB pieces written as fast as asked, nothing read
  kTick,      // 101, nothing read; the test writes through tick()
  kPlain,     // 200 with a body, whatever the request asked for
};
std::atomic<Host> host{Host::kEcho};
std::atomic<int32_t> keepalive_ms{5000};

pt::Collected<int32_t> recv_ends;
pt::Collected<int> response_ends;
pt::Collected<std::string> requests;  // each request's target
std::atomic<int> data_calls{0};

// The host's side of the one tunnel of a test (loop thread only).  A piece goes out only when
// on_continue_write asked for one: received bytes wait in `pending` until then, and the piece
// being written stays in `in_flight` until the next ask.
struct EchoState {
  int32_t id = 0;
  std::string pending;
  std::string in_flight;
  uv_buf_t piece{};
  bool asked = false;
  bool reading = false;
  bool closing = false;  // "BYE" came: the host closes once it has been written back
} echo;

char flood_piece[65536];

void write_now(const std::string& bytes) {
  echo.asked = false;
  echo.in_flight = bytes;
  echo.piece = uv_buf_init(echo.in_flight.empty() ? flood_piece : &echo.in_flight[0],
                           static_cast<unsigned int>(echo.in_flight.size()));
  EXPECT_EQ(http_continue_write_buf(g_server, echo.id, &echo.piece), 0);
}

// Writes what waits, closes after a "BYE", or notes that the next bytes may go at once.
void flush_echo() {
  if (!echo.pending.empty()) {
    std::string bytes;
    bytes.swap(echo.pending);
    write_now(bytes);
  } else if (echo.closing) {
    write_now("");  // the empty piece closes the tunnel
  } else {
    echo.asked = true;
  }
}

int on_piece(http_request*, uv_buf_t* piece) {
  ++data_calls;
  if (host == Host::kRefuse) return 1;
  std::string bytes(piece->base, piece->len);
  echo.pending += bytes;
  if (bytes.find("BYE") != std::string::npos) echo.closing = true;
  if (echo.asked) flush_echo();
  return 0;
}

int32_t on_recv_end(http_request*, int32_t status) {
  recv_ends.add(status);
  return 0;
}

int on_response_end(http_request*, int result) {
  response_ends.add(result);
  return 0;
}

void start_reading(int32_t id) {
  echo.reading = true;
  EXPECT_EQ(http_start_recv_buf(g_server, id, on_piece, on_recv_end, nullptr), 0);
}

int on_ask(http_request* request) {
  switch (host.load()) {
    case Host::kFlood: {
      uv_buf_t piece = uv_buf_init(flood_piece, sizeof flood_piece);
      http_continue_write_buf(g_server, request->id, &piece);
      return 0;
    }
    case Host::kTick: echo.asked = true; return 0;
    case Host::kEchoLate:
      if (!echo.reading) start_reading(request->id);  // the 101 is out
      break;
    default: break;
  }
  echo.in_flight.clear();
  flush_echo();
  return 0;
}

const char* const kSwitchHeaders[] = {"Upgrade: echo", "Connection: Upgrade", nullptr};

int ignore_piece(http_request*, uv_buf_t*) { return 0; }
int32_t answer_ok(http_request*, int32_t) { return 1; }  // the library answers 200 OK

int handler(http_request* request) {
  std::string url = request->url ? request->url : "";
  requests.add(url);
  pt::set_keepalive(request, keepalive_ms);
  if (url == "/body") {
    // An ordinary request whose body is read: the connection's reception stays in body mode.
    EXPECT_EQ(http_start_recv_buf(g_server, request->id, ignore_piece, answer_ok, nullptr), 0);
    return 0;
  }
  echo = EchoState{};
  echo.id = request->id;
  http_response* response = http_create_response(g_server, request->id);
  response->http_major = 1;
  response->http_minor = 1;
  if (host == Host::kPlain) {
    static char body[] = "plain";
    // A 2xx to CONNECT would open the tunnel: a refusal answers it without a switch.
    bool connect = request->method == HTTP_METHOD_CONNECT;
    response->status_code = connect ? 403 : 200;
    response->reason = connect ? "Forbidden" : "OK";
    response->content_length = 5;
    echo.pending = body;
  } else {
    response->status_code = 101;
    response->reason = "Switching Protocols";
    response->extra_headers = const_cast<const char**>(kSwitchHeaders);
  }
  EXPECT_EQ(http_start_write_response(g_server, request->id, response, on_ask, on_response_end, nullptr), 0);
  if (host == Host::kEcho || host == Host::kRefuse) start_reading(request->id);
  return 0;
}

const std::string kUpgrade = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    host = Host::kEcho;
    keepalive_ms = 5000;
    recv_ends.clear();
    response_ends.clear();
    requests.clear();
    data_calls = 0;
    server_ = std::make_unique<pt::LoopServer>(handler);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override {
    server_.reset();
    g_server = nullptr;
  }
  // Sets a server limit; later connections get it.
  void limit(int32_t option, uint32_t value) { ASSERT_EQ(server_->set_server_option(option, value), 0); }
  uint32_t client_count() { return server_->client_count(); }
  // Closes the case's connection and waits until the server has let it go, so that its ends
  // are not taken for the next case's.
  void end_case(pt::RawClient& c) {
    c.close();
    EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
  }
  // The switch as the peer sees it: the 101 head; what came after it stays in *rest.
  static std::string read_switch(pt::RawClient& c, std::string* rest) {
    std::string got = c.recv_until("\r\n\r\n");
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return got;
    *rest = got.substr(end + 4);
    return got.substr(0, end + 4);
  }
  // Reads until `want` bytes have come back after the head (with those already read in *rest).
  static std::string read_echo(pt::RawClient& c, std::string rest, size_t want) {
    if (rest.size() < want) rest += c.recv_exact(want - rest.size());
    return rest;
  }
  std::unique_ptr<pt::LoopServer> server_;
};

void expect_switch(const std::string& head) {
  EXPECT_EQ(pt::status_line(head), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head.find("\r\nUpgrade: echo\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
}

// ---- bytes both ways -----------------------------------------------------------------------

// Bytes that come with the head (kept until the host reads, whenever it starts) and bytes sent
// later come back unchanged; nothing of them is parsed as HTTP, even when they look like a request.
// Also with the head cut across two reads, and on a connection whose reception is in body mode
// since an earlier request's body was read.
TEST_F(Tunnel, EchoesBytesAfterTheHeadAndLater) {
  struct Case {
    const char* name;
    Host host;
    std::string with_head;
    size_t cut;       // the head and its bytes go in two writes, cut here (0: one write)
    bool body_first;  // an ordinary request with a body, read by the host, comes first
  };
  const std::string tail = "hello";
  const Case cases[] = {
      {"nothing with the head", Host::kEcho, "", 0, false},
      {"bytes with the head", Host::kEcho, tail, 0, false},
      {"a request with the head", Host::kEcho, "GET /not-http HTTP/1.1\r\nHost: x\r\n\r\n", 0, false},
      {"reading starts after the 101", Host::kEchoLate, "early bytes", 0, false},
      {"head cut before its end", Host::kEcho, tail, kUpgrade.size() - 3, false},
      {"head cut after its end", Host::kEchoLate, tail, kUpgrade.size() + 2, false},
      {"after a body", Host::kEcho, tail, 0, true},
      {"after a body, reading after the 101", Host::kEchoLate, tail, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    host = k.host;
    requests.clear();
    recv_ends.clear();
    pt::RawClient c(server_->port());
    if (k.body_first) {
      ASSERT_TRUE(c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
      EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
      requests.clear();
    }
    std::string sent = kUpgrade + k.with_head;
    if (k.cut > 0) {
      ASSERT_TRUE(c.send(sent.substr(0, k.cut)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read on its own
      sent = sent.substr(k.cut);
    }
    ASSERT_TRUE(c.send(sent));
    std::string rest;
    expect_switch(read_switch(c, &rest));
    EXPECT_EQ(read_echo(c, rest, k.with_head.size()), k.with_head);
    for (const std::string& later : {std::string("abc"), std::string(100000, 'z'), std::string("\r\n\r\n")}) {
      ASSERT_TRUE(c.send(later));
      EXPECT_EQ(c.recv_exact(later.size()), later);
    }
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(recv_ends.size(), 0u);  // the tunnel is open: its reception has not ended
    end_case(c);
  }
}

// ---- the ends of a tunnel ------------------------------------------------------------------

// The peer's close ends the tunnel: on_recv_end hears 0, once, and the connection goes.
TEST_F(Tunnel, PeerCloseEndsReceptionOnce) {
  pt::RawClient c(server_->port());
  ASSERT_TRUE(c.send(kUpgrade + "ping"));
  std::string rest;
  expect_switch(read_switch(c, &rest));
  EXPECT_EQ(read_echo(c, rest, 4), "ping");
  shutdown(c.fd(), SHUT_WR);
  ASSERT_TRUE(recv_ends.wait_size(1));
  EXPECT_EQ(recv_ends.at(0), 0);
  EXPECT_TRUE(c.wait_closed());
  ASSERT_TRUE(response_ends.wait_size(1));
  EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
  EXPECT_EQ(recv_ends.size(), 1u);
  EXPECT_EQ(response_ends.size(), 1u);
}

// The host's empty piece closes the tunnel after what was written before it: on_response_end
// hears 0 and on_recv_end 0, each once.
TEST_F(Tunnel, HostCloseAfterTheLastPiece) {
  pt::RawClient c(server_->port());
  ASSERT_TRUE(c.send(kUpgrade));
  std::string rest;
  expect_switch(read_switch(c, &rest));
  ASSERT_TRUE(c.send("last words BYE"));
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(rest + seen, "last words BYE");
  ASSERT_TRUE(response_ends.wait_size(1));
  EXPECT_EQ(response_ends.at(0), 0);
  ASSERT_TRUE(recv_ends.wait_size(1));
  EXPECT_EQ(recv_ends.at(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recv_ends.size(), 1u);
  EXPECT_EQ(response_ends.size(), 1u);
}

// A refused piece stops reading: on_recv_end hears the refusal once and nothing more is
// delivered, while the tunnel still writes and closes from the host's side.
TEST_F(Tunnel, RefusedPieceStopsReading) {
  host = Host::kRefuse;
  pt::RawClient c(server_->port());
  ASSERT_TRUE(c.send(kUpgrade + "first"));
  std::string rest;
  expect_switch(read_switch(c, &rest));
  ASSERT_TRUE(recv_ends.wait_size(1));
  EXPECT_EQ(recv_ends.at(0), HTTP_RECV_END_REFUSED);
  ASSERT_TRUE(c.send("second"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(data_calls.load(), 1);
  server_->on_loop([] {
    echo.pending = "still writing";
    echo.closing = true;
    if (echo.asked) flush_echo();
  });
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(rest + seen, "still writing");
  ASSERT_TRUE(response_ends.wait_size(1));
  EXPECT_EQ(response_ends.at(0), 0);
  EXPECT_EQ(recv_ends.size(), 1u);
}

// ---- time-outs -----------------------------------------------------------------------------

// A peer that stops reading: the send time-out still watches the tunnel's writes.
TEST_F(Tunnel, SendTimeOutEndsAStalledTunnel) {
  limit(HTTP_OPT_SEND_TIMEOUT_MS, 400);
  host = Host::kFlood;
  pt::RawClient c(server_->port(), 4096);
  ASSERT_TRUE(c.send(kUpgrade));
  ASSERT_TRUE(response_ends.wait_size(1, 5000));
  EXPECT_EQ(response_ends.at(0), 1);
  EXPECT_TRUE(pt::log_wait("send time-out, no progress for 400 ms, close client"));
  EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
}

// The body time-out ends a tunnel that carries nothing either way; bytes read, and bytes written,
// each keep it open past the limit.  The head and keep-alive time-outs (shorter here) do not
// run on a tunnel.
TEST_F(Tunnel, BodyTimeOutEndsAnIdleTunnel) {
  limit(HTTP_OPT_BODY_TIMEOUT_MS, 400);
  limit(HTTP_OPT_HEAD_TIMEOUT_MS, 150);
  keepalive_ms = 150;
  for (Host h : {Host::kEcho, Host::kTick}) {
    SCOPED_TRACE(h == Host::kEcho ? "the peer sends" : "the host writes");
    host = h;
    pt::log_capture_start();
    recv_ends.clear();
    response_ends.clear();
    pt::RawClient c(server_->port());
    ASSERT_TRUE(c.send(kUpgrade));
    std::string rest;
    expect_switch(read_switch(c, &rest));
    if (h == Host::kTick) server_->on_loop([] { start_reading(echo.id); });
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (h == Host::kEcho) {
        ASSERT_TRUE(c.send("beat"));
      } else {
        bool wrote = false;
        server_->on_loop([&] {
          if (!echo.asked) return;
          write_now("tick");
          wrote = true;
        });
        ASSERT_TRUE(wrote);
      }
      EXPECT_EQ(c.recv_exact(4), h == Host::kEcho ? "beat" : "tick");
    }
    EXPECT_EQ(recv_ends.size(), 0u);
    EXPECT_TRUE(c.wait_closed(3000));
    EXPECT_TRUE(pt::log_wait("tunnel time-out, nothing carried for 400 ms, close client"));
    EXPECT_EQ(pt::log_count("request head time-out, close client"), 0);
    ASSERT_TRUE(recv_ends.wait_size(1));
    EXPECT_EQ(recv_ends.at(0), 0);
    ASSERT_TRUE(response_ends.wait_size(1));
    EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
    EXPECT_EQ(recv_ends.size(), 1u);
  }
}

// ---- requests that are not switched --------------------------------------------------------

// Answered with anything but 101, a request that asked to change protocol gets its answer with
// "Connection: close" and the connection closes: what the peer sent after it (which may be in
// the other protocol) is never parsed as a request; so does a CONNECT answered with anything but
// 2xx.  Without "Connection: upgrade" the Upgrade
// line asks for nothing and the connection stays open for the next request.
TEST_F(Tunnel, RequestsAnsweredWithoutASwitch) {
  struct Case {
    const char* name;
    std::string sent;
    bool closes;
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const Case cases[] = {
      {"upgrade alone", kUpgrade, true},
      {"upgrade, then a request", kUpgrade + next, true},
      {"upgrade, then other bytes", kUpgrade + "\x81\x05hello", true},
      {"upgrade with a body, then a request",
       "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: echo\r\nContent-Length: 3\r\n\r\nabc" +
           next,
       true},
      {"CONNECT, then bytes", "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n" + next, true},
      {"Upgrade without Connection: upgrade", "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\n\r\n" + next,
       false},
  };
  host = Host::kPlain;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    requests.clear();
    pt::RawClient c(server_->port());
    ASSERT_TRUE(c.send(k.sent));
    std::string answer = c.read_response();
    EXPECT_EQ(pt::status_line(answer),
              k.sent.compare(0, 8, "CONNECT ") == 0 ? "HTTP/1.1 403 Forbidden" : "HTTP/1.1 200 OK");
    EXPECT_EQ(pt::body_of(answer), "plain");
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, k.closes) << answer;
    if (k.closes) {
      std::string seen;
      EXPECT_TRUE(c.wait_closed(3000, &seen));
      EXPECT_EQ(seen, "");
      EXPECT_EQ(requests.size(), 1u);
      end_case(c);
    } else {
      EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
      ASSERT_TRUE(requests.wait_size(2));
      EXPECT_EQ(requests.at(1), "/next");
    }
  }
}

}  // namespace
