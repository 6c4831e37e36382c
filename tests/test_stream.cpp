// Bodies of unknown length and the write side of tunnels, on the wire: chunked pieces to
// HTTP/1.1 (raw bytes, curl, Python's http.client), pieces until the close to HTTP/1.0, heads
// without a body, a host's own coding, 101 and CONNECT tunnels; the end of each reported once and
// never inside the call that handed the ending piece, also when the connection failed first.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"

namespace {

// Where the host's pieces come from: asked for by on_continue_write (inside the writer's
// callback), from a call queued to the loop thread (outside every callback of the library), or
// only when the test hands them over.
enum piece_source { ASKED, FROM_LOOP, BY_TEST };

// What the host answers every request with.
struct Plan {
  int32_t status = 200;
  const char* reason = "OK";
  const char* content_type = "text/plain";
  int64_t length = -1;
  std::vector<std::string> pieces;  // then the empty piece, for a length that is unknown
  std::vector<const char*> extra;   // extra header lines (null-terminated when handed over)
  piece_source source = ASKED;
  bool via_status = false;  // answered with http_response_status
};

struct End {
  int32_t id;
  int result;
  bool inside;  // called inside the host's http_continue_write_buf
  uint16_t flags;
};

struct Report {
  uint64_t pos;
  uint64_t end;
};

// The host's state of one response, freed in on_response_end: anything of it touched after an
// end inside the call is a use after free (ASan).
struct Stream {
  int32_t id;
  Plan plan;
  size_t next = 0;
  bool in_call = false;
  char nothing = 0;  // the base of the empty piece
};

http_server* g_server = nullptr;
Plan g_plan;
std::map<int32_t, Stream*> g_streams;  // loop thread only
pt::Collected<End> g_ends;
pt::Collected<Report> g_reports;
pt::Collected<uint16_t> g_peer_ports;  // the peer's port of every request, in order
std::atomic<int32_t> g_last_id{0};
std::atomic<int> g_asks{0};
bool g_progress = false;  // every connection reports its send progress every millisecond

// Hands the stream's next piece (the empty one after the last) and touches the stream after the
// call, as a host that counts what it handed would.
int32_t give_next(Stream* s) {
  uv_buf_t buf;
  if (s->next < s->plan.pieces.size()) {
    const std::string& p = s->plan.pieces[s->next];
    HTTP_BUF_SET(buf, p.data(), p.size());
  } else {
    HTTP_BUF_SET(buf, &s->nothing, 0);
  }
  s->in_call = true;
  int32_t r = http_continue_write_buf(g_server, s->id, &buf);
  s->in_call = false;
  ++s->next;
  return r;
}

void _give_queued(void* arg) {
  int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  auto it = g_streams.find(id);
  if (it != g_streams.end()) give_next(it->second);
}

int on_ask(http_request* request) {
  ++g_asks;
  Stream* s = static_cast<Stream*>(request->user_data);
  if (s->plan.source == ASKED) give_next(s);
  if (s->plan.source == FROM_LOOP)
    http_async_call(g_server, _give_queued, reinterpret_cast<void*>(static_cast<intptr_t>(s->id)));
  return 0;
}

int on_end(http_request* request, int result) {
  Stream* s = static_cast<Stream*>(request->user_data);
  bool inside = s && s->in_call;
  uint16_t flags = request->client ? request_flags(request) : 0;
  g_ends.add(End{request->id, result, inside, flags});
  if (s) {
    g_streams.erase(s->id);
    delete s;
  }
  return 0;
}

int on_progress(http_request*, uint64_t pos, uint64_t end, uint32_t) {
  g_reports.add(Report{pos, end});
  return 0;
}

int answer(http_request* request) {
  Stream* s = new Stream{request->id, g_plan};
  g_streams[s->id] = s;
  request->user_data = s;
  sockaddr_in peer{};
  int32_t len = sizeof peer;
  http_get_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_PEER_ADDR, &peer, &len);
  g_peer_ports.add(ntohs(peer.sin_port));
  if (s->plan.source != BY_TEST) pt::set_keepalive(request, 5000);
  if (g_progress) {
    uint32_t interval = 1;
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_PROGRESS_CB, reinterpret_cast<void*>(on_progress),
                 0);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, 4);
  }
  int32_t r;
  if (s->plan.via_status) {
    r = http_response_status(g_server, request->id, s->plan.status, s->plan.reason, on_ask, on_end, s);
  } else {
    http_response* rsp = http_create_response(g_server, request->id);
    rsp->status_code = s->plan.status;
    rsp->reason = s->plan.reason;
    rsp->content_type = s->plan.content_type;
    rsp->content_length = s->plan.length;
    if (!s->plan.extra.empty()) {
      s->plan.extra.push_back(nullptr);
      rsp->extra_headers = s->plan.extra.data();
    }
    r = http_start_write_response(g_server, request->id, rsp, on_ask, on_end, s);
  }
  EXPECT_EQ(r, 0);
  g_last_id = request->id;
  return 0;
}

class Stream_ : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    g_ends.clear();
    g_reports.clear();
    g_peer_ports.clear();
    g_asks = 0;
    g_last_id = 0;
    server_ = std::make_unique<pt::LoopServer>(answer);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override {
    server_.reset();
    g_server = nullptr;
    g_plan = Plan{};
    g_progress = false;
    for (auto& entry : g_streams) delete entry.second;
    g_streams.clear();
  }
  // The plan is read on the loop thread: it is written there too.
  void set_plan(const Plan& plan) {
    server_->on_loop([&] { g_plan = plan; });
  }
  std::string url(const std::string& path = "/s") const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // Every response ended once with 0, none inside the call that handed its ending piece.
  void expect_ends(size_t n) {
    ASSERT_TRUE(g_ends.wait_size(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second end would show now
    std::vector<End> ends = g_ends.copy();
    ASSERT_EQ(ends.size(), n);
    for (const End& e : ends) {
      EXPECT_EQ(e.result, 0) << "request " << e.id;
      EXPECT_FALSE(e.inside) << "request " << e.id;
    }
  }
  std::unique_ptr<pt::LoopServer> server_;
};

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
const char* kUpgrade = "GET /chat HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";

struct WireCase {
  const char* name;
  std::string request;
  Plan plan;
  std::string expected;  // the whole response
  bool closes;           // the connection closes after it; else a second request gets the same
  bool tunnel;           // REQUEST_TUNNEL was set on the request
};

Plan plan_of(std::vector<std::string> pieces, piece_source source = ASKED, int64_t length = -1) {
  Plan p;
  p.pieces = std::move(pieces);
  p.source = source;
  p.length = length;
  return p;
}

Plan status_plan(int32_t status, const char* reason) {
  Plan p = plan_of({"never sent"});
  p.status = status;
  p.reason = reason;
  p.content_type = nullptr;
  return p;
}

Plan tunnel_plan(int32_t status, const char* reason, std::vector<const char*> extra, bool via_status = false) {
  Plan p = plan_of({"raw\r\n", "0\r\n\r\n", std::string(70000, 't')}, FROM_LOOP, 0);
  p.status = status;
  p.reason = reason;
  p.content_type = nullptr;
  p.extra = std::move(extra);
  p.via_status = via_status;
  return p;
}

Plan host_coded_plan() {
  Plan p = plan_of({"3\r\nabc\r\n", "0\r\n\r\n"});
  p.extra = {"Transfer-Encoding: chunked"};
  return p;
}

const char* kGet11 = "GET /s HTTP/1.1\r\nHost: a\r\n\r\n";
const char* kGet10 = "GET /s HTTP/1.0\r\n\r\n";

std::vector<WireCase> wire_cases() {
  const std::string chunks = "5\r\nHello\r\n2\r\n, \r\n5\r\nworld\r\n0\r\n\r\n";
  const std::string tunnel_bytes = "raw\r\n0\r\n\r\n" + std::string(70000, 't');
  return {
      {"chunked_asked", kGet11, plan_of({"Hello", ", ", "world"}),
       kHead + "Transfer-Encoding: chunked\r\n\r\n" + chunks, false, false},
      {"chunked_from_the_loop", kGet11, plan_of({"Hello", ", ", "world"}, FROM_LOOP),
       kHead + "Transfer-Encoding: chunked\r\n\r\n" + chunks, false, false},
      {"chunked_large_piece", kGet11, plan_of({std::string(65536, 'x')}),
       kHead + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'x') + "\r\n0\r\n\r\n", false,
       false},
      {"chunked_no_piece", kGet11, plan_of({}), kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
       false},
      {"any_negative_length", kGet11, plan_of({"ab"}, ASKED, -7),
       kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, false},
      {"http10_until_the_close", kGet10, plan_of({"Hello", ", ", "world"}),
       kHead + "Connection: close\r\n\r\nHello, world", true, false},
      {"http10_keepalive_asked_still_closes", "GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       plan_of({"Hello"}, FROM_LOOP), kHead + "Connection: close\r\n\r\nHello", true, false},
      {"head_gets_the_head_only", "HEAD /s HTTP/1.1\r\nHost: a\r\n\r\n", plan_of({"never sent"}),
       kHead + "Transfer-Encoding: chunked\r\n\r\n", false, false},
      {"no_body_204", kGet11, status_plan(204, "No Content"), "HTTP/1.1 204 No Content\r\n\r\n", false, false},
      {"no_body_304", kGet11, status_plan(304, "Not Modified"), "HTTP/1.1 304 Not Modified\r\n\r\n", false, false},
      {"hosts_own_coding_is_not_framed_again", kGet11, host_coded_plan(),
       kHead + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, false},
      {"tunnel_after_101", kUpgrade,
       tunnel_plan(101, "Switching Protocols", {"Upgrade: echo", "Connection: Upgrade"}),
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + tunnel_bytes, true,
       true},
      {"tunnel_after_status_101", kUpgrade, tunnel_plan(101, "Switching Protocols", {}, true),
       "HTTP/1.1 101 Switching Protocols\r\n\r\n" + tunnel_bytes, true, true},
      {"tunnel_after_connect_200", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n",
       tunnel_plan(200, "Connection Established", {}), "HTTP/1.1 200 Connection Established\r\n\r\n" + tunnel_bytes,
       true, true},
      {"101_without_upgrade_is_head_only", kGet11, status_plan(101, "Switching Protocols"),
       "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false},
      {"known_length_from_the_loop", kGet11, plan_of({"Hello, world"}, FROM_LOOP, 12),
       kHead + "Content-Length: 12\r\n\r\nHello, world", false, false},
  };
}

TEST_F(Stream_, WireCases) {
  for (const WireCase& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    g_ends.clear();
    set_plan(c.plan);
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    int rounds = c.closes ? 1 : 2;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_NE(pt::send_request(client, c.request, g_last_id), 0);
      if (c.closes) {
        std::string seen;
        EXPECT_TRUE(client.wait_closed(3000, &seen));
        EXPECT_EQ(seen, c.expected);
      } else {
        EXPECT_EQ(client.recv_exact(c.expected.size()), c.expected) << "round " << round;
      }
    }
    if (!c.closes) {
      EXPECT_EQ(client.recv_some(50), "") << "bytes after the response";
    }
    expect_ends(static_cast<size_t>(rounds));
    for (const End& e : g_ends.copy()) EXPECT_EQ((e.flags & REQUEST_TUNNEL) != 0, c.tunnel);
  }
}

std::string letters(size_t n, uint32_t seed) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

// curl: --raw shows the chunks exactly; without it curl decodes them, and an HTTP/1.0 curl reads
// the pieces to the close.
TEST_F(Stream_, Curl) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux curl";
#endif
  std::vector<std::string> pieces = {"first\n", letters(70000, 1), "x", letters(65536, 2)};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  set_plan(plan_of(pieces, FROM_LOOP));
  std::string raw = "6\r\nfirst\n\r\n11170\r\n" + pieces[1] + "\r\n1\r\nx\r\n10000\r\n" + pieces[3] +
                    "\r\n0\r\n\r\n";
  EXPECT_EQ(pt::run_command("curl -sS --max-time 10 --raw " + url()), raw);
  EXPECT_EQ(pt::run_command("curl -sS --max-time 10 " + url()), whole);
  EXPECT_EQ(pt::run_command("curl -sS --max-time 10 -0 " + url()), whole);
  std::string head = pt::run_command("curl -sS --max-time 10 -0 -D - -o /dev/null " + url());
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  expect_ends(4);
}

// Python's http.client decodes the chunked body and sends its second request on the same
// connection.
TEST_F(Stream_, PythonReusesTheConnection) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux python3";
#endif
  std::vector<std::string> pieces = {"alpha ", letters(100000, 3), " omega"};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  set_plan(plan_of(pieces));
  std::string script = pt::write_temp_file("chunked_client.py", R"(import http.client, sys
conn = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
first = None
for i in range(2):
    conn.request('GET', '/s')
    r = conn.getresponse()
    body = r.read()
    if first is None:
        first = conn.sock
    print(r.status, r.getheader('Transfer-Encoding'), r.getheader('Content-Length'), len(body), body[:6].decode(),
          body[-6:].decode(), sum(body), conn.sock is first)
)");
  uint64_t sum = 0;
  for (unsigned char c : whole) sum += c;
  std::string line = "200 chunked None " + std::to_string(whole.size()) + " alpha   omega " + std::to_string(sum) +
                     " True\n";
  EXPECT_EQ(pt::run_command("/usr/bin/python3 " + script + " " + std::to_string(server_->port())), line + line);
  expect_ends(2);
}

// The progress callback hears end 0 while the length is unknown; the ending piece makes it known.
TEST_F(Stream_, ProgressEndIsZeroWhileTheLengthIsUnknown) {
  g_progress = true;
  std::vector<std::string> pieces(8, letters(65536, 4));
  set_plan(plan_of(pieces));
  pt::RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /s HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string seen = client.recv_until("\r\n0\r\n\r\n", 10000);
  std::string body = pt::body_of(seen);
  size_t chunks = 0;
  for (size_t at = body.find("10000\r\n"); at != std::string::npos; at = body.find("10000\r\n", at + 1)) ++chunks;
  EXPECT_EQ(chunks, 8u);
  EXPECT_EQ(body.size(), 8u * (65536 + 9) + 5);
  expect_ends(1);
  std::vector<Report> reports = g_reports.copy();
  ASSERT_FALSE(reports.empty());
  size_t unknown = 0;
  for (const Report& r : reports) {
    if (r.end == 0) {
      ++unknown;
      EXPECT_LE(r.pos, 8u * 65536);
    } else {
      EXPECT_EQ(r.end, 8u * 65536);
      EXPECT_EQ(r.pos, r.end);
    }
  }
  EXPECT_GT(unknown, 0u);
}

// A transport that cannot write framing around the host's bytes (TLS) gets each chunk copied
// whole: the same chunks on the wire, decoded by curl, and the connection kept for the next.
TEST_F(Stream_, ChunkedOverHttps) {
#if defined(_WIN32)
  GTEST_SKIP() << "starts Linux curl";
#endif
  pt::Pem root = pt::make_root("stream test root");
  pt::Pem leaf = pt::make_cert(root, "127.0.0.1", false);
  std::string ca = pt::write_temp_file("stream_ca.pem", root.cert);
  server_.reset();
  server_ = std::make_unique<pt::LoopServer>(pt::https_loopback_server(leaf.cert, leaf.key), answer);
  ASSERT_TRUE(server_->running());
  g_server = server_->server();
  std::vector<std::string> pieces = {"one ", letters(70000, 5), " two"};
  set_plan(plan_of(pieces, FROM_LOOP));
  std::string https = "https://127.0.0.1:" + std::to_string(server_->port()) + "/s";
  std::string raw = "4\r\none \r\n11170\r\n" + pieces[1] + "\r\n4\r\n two\r\n0\r\n\r\n";
  std::string out = pt::run_command("curl -sS --max-time 10 --cacert " + ca + " --raw " + https + " " + https);
  EXPECT_EQ(out, raw + raw);
  ASSERT_EQ(g_peer_ports.size(), 2u);
  EXPECT_EQ(g_peer_ports.at(0), g_peer_ports.at(1)) << "the connection was not kept";
  EXPECT_EQ(pt::run_command("curl -sS --max-time 10 --cacert " + ca + " " + https),
            pieces[0] + pieces[1] + pieces[2]);
  expect_ends(3);
}

// The connection fails before the host's next piece, which it hands from outside every callback:
// the end hears 1 once, from a later turn, never inside that call (which touches the host's state
// after it returns), whatever frames the body.
TEST_F(Stream_, PieceAfterThePeerWentEndsWithOneOnALaterTurn) {
  struct Case {
    const char* name;
    const char* request;
    int64_t length;
  };
  for (const Case& c :
       {Case{"known_length", kGet11, 2 << 20}, Case{"chunked", kGet11, -1}, Case{"until_the_close", kGet10, -1}}) {
    SCOPED_TRACE(c.name);
    g_ends.clear();
    set_plan(plan_of({std::string(1 << 20, 'p'), std::string(1 << 20, 'q')}, BY_TEST, c.length));
    pt::RawClient client(server_->port());
    ASSERT_NE(pt::send_request(client, c.request, g_last_id), 0);
    std::string head = client.recv_until("\r\n\r\n");
    ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t id = g_last_id;
    for (int i = 0; i < 2; ++i) {
      server_->on_loop([id] {
        auto it = g_streams.find(id);
        if (it != g_streams.end()) give_next(it->second);
      });
    }
    ASSERT_TRUE(g_ends.wait_size(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<End> ends = g_ends.copy();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].result, 1);
    EXPECT_FALSE(ends[0].inside);
  }
}

}  // namespace
