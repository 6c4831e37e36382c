// Hostile peers: resets while a large response is being written, heads over the parser's limit, a
// flood of blank lines, NUL and bare CR in heads, absurd Range values, bodies shorter than their
// Content-Length, TLS garbage and a ClientHello that arrives one byte at a time.  Each case checks
// the reaction it gets, that nothing is left behind (clients, end callbacks) and that the server
// goes on serving.  The process does not ignore SIGPIPE, as a host that never heard of it would not.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/host_queue.h"
#include "support/net.h"
#include "support/tls_client.h"

namespace {

int32_t len_of(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Position-dependent bytes, so that a piece out of place or out of order shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = "0123456789abcdefghijklmnopqrstuv"[(i ^ (i >> 5) ^ (i >> 11)) & 31];
  return s;
}

constexpr size_t kBigSize = 8 << 20;  // a file and a stream much larger than the socket buffers
constexpr size_t kSmallSize = 1000;
constexpr size_t kPiece = 65536;

const std::string& big_body() {
  static const std::string body = pattern(kBigSize);
  return body;
}

// ---- the host ----------------------------------------------------------------------------------
// Routes by target: /big and /small (files), /stream (kBigSize bytes streamed from the worker),
// /post (body received from the handler on; on_end asks the library to answer), /post-late (the
// answer comes from the worker a little later, without reading the body), anything else a 200.
struct Seen {
  std::string url, host, raw;
  int32_t raw_len = 0;
};

struct Host {
  std::string big_path, small_path;
  pt::HostQueue* worker = nullptr;  // one host thread that answers from outside the loop
  std::atomic<int> requests{0};
  std::atomic<int> response_ends{0};
  std::atomic<int> results[3] = {};  // end results -1, 0, 1
  std::atomic<int> recv_ends{0};
  std::atomic<int> recv_status{-100};
  std::atomic<uint64_t> body_received{0};
  std::mutex mu;
  std::vector<Seen> seen;
};
Host* g_host = nullptr;

int on_response_end(http_request*, int result) {
  ++g_host->response_ends;
  if (result >= -1 && result <= 1) ++g_host->results[result + 1];
  return 0;
}

int on_body(http_request*, uv_buf_t*) { return 0; }

int32_t on_body_end(http_request* request, int32_t status) {
  ++g_host->recv_ends;
  g_host->recv_status = status;
  g_host->body_received = request->body_received;
  return 1;
}

// Pieces of the stream, each handed over from the worker when the loop asks for it.
struct stream_state {
  http_server* server;
  int32_t id;
  uv_buf_t piece;
};
std::mutex g_streams_mu;
std::vector<std::unique_ptr<stream_state>> g_streams;  // live until the test ends: queued calls point in

int continue_stream(http_request* request) {
  stream_state* st = static_cast<stream_state*>(request->user_data);
  size_t off = static_cast<size_t>(request->response->sent_pos);
  size_t n = std::min(kPiece, kBigSize - off);
  g_host->worker->post([st, off, n] {
    st->piece = uv_buf_init(const_cast<char*>(big_body().data()) + off, static_cast<unsigned>(n));
    http_continue_write_buf(st->server, st->id, &st->piece);
  });
  return 0;
}

void start_stream(http_server* server, int32_t id) {
  stream_state* st;
  {
    std::lock_guard<std::mutex> lock(g_streams_mu);
    g_streams.push_back(std::make_unique<stream_state>(stream_state{server, id, {}}));
    st = g_streams.back().get();
  }
  g_host->worker->post([st] {
    http_response* r = http_create_response(st->server, st->id);
    r->status_code = 200;
    r->reason = "OK";
    r->content_type = "application/octet-stream";
    r->content_length = static_cast<int64_t>(kBigSize);
    http_start_write_response(st->server, st->id, r, continue_stream, on_response_end, st);
  });
}

int host(http_request* request) {
  ++g_host->requests;
  http_server* server = request->client->server;
  int32_t id = request->id;
  std::string url = request->url ? request->url : "";
  size_t keep_at = url.find("?k=");
  if (keep_at != std::string::npos) {
    int32_t keep = atoi(url.c_str() + keep_at + 3);
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
    url.resize(keep_at);
  }
  {
    std::lock_guard<std::mutex> lock(g_host->mu);
    Seen s;
    s.url = url;
    s.host = request->host ? request->host : "";
    s.raw = request->raw_headers ? request->raw_headers : "";
    s.raw_len = request->raw_headers_len;
    g_host->seen.push_back(s);
  }
  if (url == "/big") {
    http_file_send_start(server, id, g_host->big_path.c_str(), on_response_end, nullptr);
  } else if (url == "/small") {
    http_file_send_start(server, id, g_host->small_path.c_str(), on_response_end, nullptr);
  } else if (url == "/stream") {
    start_stream(server, id);
  } else if (url == "/post") {
    http_start_recv_buf(server, id, on_body, on_body_end, nullptr);
  } else if (url == "/post-x") {
    g_host->worker->post([server, id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      http_start_recv_buf(server, id, on_body, on_body_end, nullptr);
    });
  } else if (url == "/post-late") {
    g_host->worker->post([server, id] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      http_response_status(server, id, 202, "Accepted", nullptr, on_response_end, nullptr);
    });
  } else {
    http_response_status(server, id, 200, "OK", nullptr, on_response_end, nullptr);
  }
  return 0;
}

// ---- fixture -----------------------------------------------------------------------------------
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    leaf_ = new pt::Pem(pt::make_cert(pt::make_root("hostile-root"), "localhost", false));
    big_path_ = new std::string(pt::write_temp_file("big.bin", big_body()));
    small_path_ = new std::string(pt::write_temp_file("small.bin", big_body().substr(0, kSmallSize)));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete big_path_;
    delete small_path_;
  }
  void SetUp() override { fresh_host(); }
  void TearDown() override { finish(); }

  void fresh_host() {
    pt::log_capture_start();
    host_ = std::make_unique<Host>();
    host_->big_path = *big_path_;
    host_->small_path = *small_path_;
    g_host = host_.get();
  }
  // The worker lets go of the server first (its tasks name it), then the server stops, the host
  // record goes last.
  void finish() {
    if (worker_) worker_->quiesce();
    server_.reset();
    worker_.reset();
    g_host = nullptr;
    host_.reset();
    std::lock_guard<std::mutex> lock(g_streams_mu);
    g_streams.clear();
  }

  pt::LoopServer& start(bool tls) {
    http_server* s = nullptr;
    if (tls) {
      s = pt::https_loopback_server(leaf_->cert, leaf_->key, 128);
    } else {
      s = pt::loopback_http_server(128);
    }
    EXPECT_NE(s, nullptr);
    server_ = std::make_unique<pt::LoopServer>(s, host);
    worker_ = std::make_unique<pt::HostQueue>();
    host_->worker = worker_.get();
    return *server_;
  }

  uint32_t client_count() {
    uint32_t n = 0;
    server_->on_loop([&] {
      int32_t len = 4;
      http_get_opt(HTTP_OPT_LEVEL_SERVER, server_->server(), HTTP_OPT_CLIENT_COUNT, &n, &len);
    });
    return n;
  }
  bool clients_gone() {
    return pt::wait_until([&] { return client_count() == 0; }, 5000);
  }

  // A plain request still gets its exact answer.
  void expect_serving(bool tls) {
    const std::string req = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string resp;
    if (tls) {
      pt::TlsClient c(server_->port());
      ASSERT_TRUE(c.handshake());
      ASSERT_TRUE(c.write(req));
      resp = c.read_response(5000);
    } else {
      pt::RawClient c(server_->port());
      ASSERT_TRUE(c.send(req));
      resp = c.read_response(5000);
    }
    EXPECT_EQ(pt::head_of(resp),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\nConnection: "
              "close\r\n\r\n");
    EXPECT_EQ(pt::body_of(resp), big_body().substr(0, kSmallSize));
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<pt::LoopServer> server_;
  std::unique_ptr<pt::HostQueue> worker_;
  static pt::Pem* leaf_;
  static std::string* big_path_;
  static std::string* small_path_;
};
pt::Pem* Hostile::leaf_ = nullptr;
std::string* Hostile::big_path_ = nullptr;
std::string* Hostile::small_path_ = nullptr;

// A small receive buffer keeps the server's writes blocked on the peer, so that the reset lands
// in the middle of them and later writes meet a reset connection (EPIPE, and SIGPIPE unless the
// loop thread is guarded).
void shrink_rcvbuf(int fd) {
  int size = 16384;
  pt::net_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TEST_F(Hostile, PeersResetDuringLargeResponses) {
  struct Case {
    bool tls;
    const char* target;
  } cases[] = {{false, "/big"}, {false, "/stream"}, {true, "/big"}, {true, "/stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "https " : "http ") + c.target);
    fresh_host();
    start(c.tls);
    const int rounds = 8;
    std::string req = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < rounds; ++i) {
      size_t want = static_cast<size_t>(8192) << (i % 4);
      if (c.tls) {
        pt::TlsClient client(server_->port());
        shrink_rcvbuf(client.fd());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.write(req));
        EXPECT_FALSE(client.read_some(3000, want).empty());
        client.reset();
      } else {
        pt::RawClient client(server_->port());
        shrink_rcvbuf(client.fd());
        ASSERT_TRUE(client.send(req));
        EXPECT_FALSE(client.recv_exact(want, 3000).empty());
        client.reset();
      }
    }
    // Every response heard its end, each cut short.
    EXPECT_TRUE(pt::wait_until([&] { return host_->response_ends.load() == rounds; }, 10000));
    EXPECT_EQ(host_->results[2].load(), rounds);
    EXPECT_TRUE(clients_gone());
    expect_serving(c.tls);
    finish();
  }
}

// Heads at and over the parser's 80 KiB limit: over it, the connection is closed without a byte
// and the host never hears of the request.
TEST_F(Hostile, HeadsOverTheParsersLimit) {
  struct Case {
    const char* name;
    std::string head;
    bool taken;
  };
  std::string filler(1000, 'x');
  auto many_lines = [&](int n) {
    std::string h = "GET /many HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < n; ++i) h += "X-Filler-" + std::to_string(i) + ": " + filler + "\r\n";
    return h + "\r\n";
  };
  std::vector<Case> cases = {
      {"60 lines of 1 KB", many_lines(60), true},
      {"100 lines of 1 KB", many_lines(100), false},
      {"one value of 100 KB", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(100000, 'v') + "\r\n\r\n",
       false},
      {"a target of 100 KB", "GET /" + std::string(100000, 'u') + " HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"a name of 100 KB", "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(100000, 'n') + ": v\r\n\r\n", false},
      {"200 lines of 1 KB", many_lines(200), false},
  };
  start(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = host_->requests.load();
    pt::log_capture_start();
    pt::RawClient client(server_->port());
    client.send(c.head);  // the server may close before it has all of it
    std::string seen;
    if (c.taken) {
      std::string resp = client.read_response(5000);
      EXPECT_EQ(resp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(host_->requests.load(), before + 1);
    } else {
      EXPECT_TRUE(client.wait_closed(5000, &seen));
      EXPECT_EQ(seen, "");
      EXPECT_EQ(host_->requests.load(), before);
      EXPECT_TRUE(pt::log_wait("_on_recv_result, parse http message error, code: 1"));
    }
  }
  EXPECT_TRUE(clients_gone());
  expect_serving(false);
}

// A million blank lines before a request: the parser counts them against its head limit, so
// the flood ends the connection like an oversized head, without an answer; it never stalls the
// loop for the other clients.
TEST_F(Hostile, AMillionBlankLines) {
  start(false);
  pt::RawClient flood(server_->port());
  std::string block;
  for (int i = 0; i < 8192; ++i) block += "\r\n";
  std::atomic<bool> flooding{true};
  std::thread sender([&] {
    for (int i = 0; i < 1000000 / 8192 + 1 && flood.send(block); ++i) {
    }
    flood.send("GET /after-the-flood HTTP/1.1\r\nHost: x\r\n\r\n");
    flooding = false;
  });
  // Meanwhile the others are served.
  for (int i = 0; i < 3; ++i) expect_serving(false);
  std::string seen;
  bool closed = flood.wait_closed(10000, &seen);
  sender.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(pt::log_wait("_on_recv_result, parse http message error, code: 1"));
  {
    std::lock_guard<std::mutex> lock(host_->mu);
    for (const Seen& s : host_->seen) EXPECT_NE(s.url, "/after-the-flood");
  }
  // Fewer than the limit's worth are skipped: the request after them is served.
  for (int lines : {4, 1000, 30000}) {
    SCOPED_TRACE(lines);
    pt::RawClient few(server_->port());
    std::string blank;
    for (int i = 0; i < lines; ++i) blank += "\r\n";
    ASSERT_TRUE(few.send(blank + "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(few.read_response(5000), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(clients_gone());
}

// NUL bytes and bare CRs: refused by the parser, or taken with texts that hold neither.  The raw
// header text is always as long as its stated length.
TEST_F(Hostile, NulAndBareCrInTheHead) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string head;
    bool taken;
  } cases[] = {
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, false},
      {"NUL in a name", "GET / HTTP/1.1\r\nHost: a\r\nHo\0st: a\r\n\r\n"s, false},
      {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s, false},
      {"NUL as the first byte", "\0GET / HTTP/1.1\r\nHost: a\r\n\r\n"s, false},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"s, false},
      {"bare CR ending a value", "GET / HTTP/1.1\r\nHost: a\rX-B: 2\r\n\r\n"s, false},
      {"bare CR after the request line", "GET / HTTP/1.1\rHost: a\r\n\r\n"s, false},
      {"bare CR in the target", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n"s, false},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n"s, true},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n"s, false},
  };
  start(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = host_->requests.load();
    pt::RawClient client(server_->port());
    client.send(c.head);
    if (c.taken) {
      EXPECT_EQ(client.read_response(5000), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ASSERT_EQ(host_->requests.load(), before + 1);
      std::lock_guard<std::mutex> lock(host_->mu);
      const Seen& s = host_->seen.back();
      EXPECT_EQ(s.url.find_first_of("\r\n"s + '\0'), std::string::npos);
      EXPECT_EQ(s.host.find_first_of("\r\n"s + '\0'), std::string::npos);
      EXPECT_EQ(static_cast<size_t>(s.raw_len), s.raw.size());
    } else {
      std::string seen;
      EXPECT_TRUE(client.wait_closed(5000, &seen));
      EXPECT_EQ(seen, "");
      EXPECT_EQ(host_->requests.load(), before);
    }
  }
  EXPECT_TRUE(clients_gone());
  expect_serving(false);
}

// Range values far outside what a file holds.  Whatever the value, the answer is consistent:
// a 206 whose Content-Range names exactly the bytes of its body, or a 200 with the whole file.
TEST_F(Hostile, AbsurdRangeValues) {
  const std::string forty(40, '9');
  struct Case {
    std::string range;
    int64_t first, last;  // -1: a 200 with the whole file
  } cases[] = {
      {"bytes=" + forty + "-", -1, -1},
      {"bytes=0-" + forty, 0, 999},
      {"bytes=" + forty + "-" + forty, -1, -1},
      {"bytes=-500", 500, 999},   // the last 500 bytes
      {"bytes=500-100", -1, -1},  // reversed
      {"bytes=999-998", -1, -1},
      {"bytes=--5", 5, 999},
      {"bytes=-0", -1, -1},  // no bytes asked for: the Range is not honoured
      {"bytes=999-", 999, 999},
      {"bytes=1000-", -1, -1},
      {"bytes=9223372036854775807-9223372036854775807", -1, -1},
      {"bytes=9223372036854775808-", -1, -1},
      {"bytes=0-9223372036854775807", 0, 999},
      {"bytes=18446744073709551616-1", -1, -1},
      {"bytes=-18446744073709551615", 0, 999},  // more than the file has: all of it
      {"bytes=", 0, 999},
      {"bytes=abc", 0, 999},
  };
  start(false);
  const std::string file = big_body().substr(0, kSmallSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /small HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n"));
    std::string resp = client.read_response(5000);
    std::string head = pt::head_of(resp);
    std::string body = pt::body_of(resp);
    if (c.first < 0) {
      EXPECT_EQ(head,
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\nConnection: "
                "close\r\n\r\n");
      EXPECT_EQ(body, file);
    } else {
      int64_t n = c.last - c.first + 1;
      EXPECT_EQ(head,
                "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource\r\n"
                "Content-Type: application/octet-stream\r\nContent-Range: bytes " +
                    std::to_string(c.first) + "-" + std::to_string(c.last) +
                    "/1000\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(body, file.substr(static_cast<size_t>(c.first), static_cast<size_t>(n)));
    }
    EXPECT_TRUE(client.wait_closed(5000));
  }
  EXPECT_TRUE(clients_gone());
}

// A body shorter than its Content-Length, then the peer's FIN.  A host that reads the body hears
// the end with status 0 and too few bytes, and the library's 500 still reaches the half-closed
// peer; a host that does not read it answers as usual.
TEST_F(Hostile, BodyShorterThanAnnouncedThenEof) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string answer;  // "" : closed without an answer
    bool reads_body;
  } cases[] = {
      {"10 of 1000 bytes", "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", std::string(10, 'b'),
       "HTTP/1.1 500 Server Internal error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"none of 1000 bytes", "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n", "",
       "HTTP/1.1 500 Server Internal error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"10 of 2^63-1 bytes", "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
       std::string(10, 'b'), "HTTP/1.1 500 Server Internal error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"a length of 2^64-1", "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n",
       std::string(10, 'b'), "", false},
      {"a length of 2^64", "POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n",
       std::string(10, 'b'), "", false},
      {"not read by the host", "POST /post-late HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
       std::string(10, 'b'), "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  };
  start(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->recv_ends = 0;
    host_->recv_status = -100;
    pt::RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.head + c.body));
    shutdown(client.fd(), SHUT_WR);
    std::string seen;
    EXPECT_TRUE(client.wait_closed(5000, &seen));
    EXPECT_EQ(seen, c.answer);
    if (c.reads_body) {
      EXPECT_EQ(host_->recv_ends.load(), 1);
      EXPECT_EQ(host_->recv_status.load(), 0);
      EXPECT_EQ(host_->body_received.load(), c.body.size());
    } else {
      EXPECT_EQ(host_->recv_ends.load(), 0);
    }
  }
  EXPECT_TRUE(clients_gone());
  expect_serving(false);
}

// Bytes that are not TLS, records whose contents are garbage, and a record header that promises
// more than ever comes, before and after the handshake: each ends its connection and nothing else.
TEST_F(Hostile, TlsGarbage) {
  start(true);
  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  struct Case {
    const char* name;
    bool after_handshake;
    std::string bytes;
    bool then_fin;
  } cases[] = {
      {"noise instead of a ClientHello", false, noise(2000), false},
      {"a plain HTTP request", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a handshake record of noise", false, std::string("\x16\x03\x01\x01\x00", 5) + noise(256), false},
      {"a record header, then FIN", false, std::string("\x16\x03\x01\x40\x00", 5) + noise(100), true},
      {"application data of noise", true, std::string("\x17\x03\x03\x00\x40", 5) + noise(64), false},
      {"an alert of noise", true, std::string("\x15\x03\x03\x00\x02", 5) + noise(2), false},
      {"noise after the handshake", true, noise(3000), false},
      {"a huge record length", true, std::string("\x17\x03\x03\xff\xff", 5) + noise(16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::TlsClient client(server_->port());
    ASSERT_TRUE(client.connected());
    if (c.after_handshake) {
      ASSERT_TRUE(client.handshake());
    }
    client.send_raw(c.bytes);
    if (c.then_fin) shutdown(client.fd(), SHUT_WR);
    EXPECT_TRUE(client.wait_closed(5000));
    EXPECT_TRUE(clients_gone());
  }
  expect_serving(true);
}

// The ClientHello one byte per TCP segment: the server collects it across reads and completes
// the handshake; the request after it is answered.
TEST_F(Hostile, ClientHelloByteByByte) {
  start(true);
  pt::RawClient tcp(server_->port());
  ASSERT_TRUE(tcp.connected());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  auto take = [&] {
    std::string s;
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  };
  ASSERT_EQ(SSL_do_handshake(ssl), -1);
  std::string hello = take();
  ASSERT_GT(hello.size(), 5u);
  for (char ch : hello) {
    ASSERT_TRUE(tcp.send(std::string(1, ch)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Finish the handshake with whole flights.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::string got = tcp.recv_some(50);
    if (!got.empty()) BIO_write(in, got.data(), static_cast<int>(got.size()));
    done = SSL_do_handshake(ssl) == 1;
    std::string flight = take();
    if (!flight.empty()) {
      ASSERT_TRUE(tcp.send(flight));
    }
  }
  ASSERT_TRUE(done);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, req.data(), len_of(req)), len_of(req));
  ASSERT_TRUE(tcp.send(take()));
  std::string plain;
  while (plain.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string got = tcp.recv_some(50);
    if (!got.empty()) BIO_write(in, got.data(), static_cast<int>(got.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) plain.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(plain, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  tcp.close();
  EXPECT_TRUE(clients_gone());
}

}  // namespace

namespace {

// Body bytes that arrive before the host asks for them from another thread are kept, however
// many blocks they take: on a fresh connection (head mode stops reading after the head) and on a
// kept-alive one whose earlier request turned body mode on (which reads on regardless).
TEST_F(Hostile, BodyArrivingBeforeAnOffThreadStart) {
  start(false);
  for (bool body_mode : {false, true}) {
    SCOPED_TRACE(body_mode ? "body mode already on" : "fresh connection");
    host_->recv_ends = 0;
    pt::RawClient client(server_->port());
    if (body_mode) {
      ASSERT_TRUE(client.send("POST /post?k=5000 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"));
      EXPECT_EQ(client.read_response(5000), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      ASSERT_TRUE(pt::wait_until([&] { return host_->recv_ends.load() == 1; }));
      host_->recv_ends = 0;
    }
    const size_t n = 100000;
    ASSERT_TRUE(client.send("POST /post-x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) +
                            "\r\n\r\n" + std::string(n, 'b')));
    // The first request of the body-mode connection set a keep-alive time-out.
    EXPECT_EQ(client.read_response(5000),
              body_mode ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(host_->recv_ends.load(), 1);
    EXPECT_EQ(host_->recv_status.load(), 0);
    EXPECT_EQ(host_->body_received.load(), n);
  }
  EXPECT_TRUE(clients_gone());
}

}  // namespace

namespace {

std::string rsa_key_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// A key of another type than the certificate (RSA for an EC certificate) is not the certificate's
// key: the TLS library files it beside the certificate instead of refusing it, so the creators
// must refuse it themselves, or every handshake of the server would fail.
TEST_F(Hostile, KeyOfAnotherTypeThanTheCertificate) {
  const std::string rsa = rsa_key_pem();
  const pt::Pem& leaf = *leaf_;
  cert_pem entry{leaf.cert.data(), len_of(leaf.cert)};
  struct Case {
    const char* name;
    std::function<http_server*()> make;
    const char* message;
  } cases[] = {
      {"https_server_init",
       [&] {
         uint16_t p = 0;
         return https_server_init("127.0.0.1", 0, 0, 8, leaf.cert.data(), len_of(leaf.cert), rsa.data(),
                                  len_of(rsa), &p);
       },
       "create_ssl_ctx, SSL_CTX_use_PrivateKey fail."},
      {"https_server_init_cert_chain",
       [&] {
         uint16_t p = 0;
         return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, 1, rsa.data(), len_of(rsa), &p);
       },
       "create_ssl_ctx_cert_chain, SSL_CTX_use_PrivateKey fail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::log_capture_start();
    http_server* s = c.make();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(pt::log_count(c.message, 1), 1);
    if (s) {
      // What a host would get: a server none of whose handshakes completes.
      pt::LoopServer running(s, host);
      pt::TlsClient client(running.port());
      EXPECT_FALSE(client.handshake(2000));
    }
  }
}

}  // namespace
