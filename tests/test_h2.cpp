// HTTP/2 end to end: curl with prior knowledge on a plain server and with ALPN on an HTTPS one,
// nghttp with many streams on one connection, h2load, and hand-made frames from python3 (the
// probes in tests/h2_probe.py).  The host below answers through the ordinary interface.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/h2.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"

namespace {

http_server* g_server = nullptr;
std::string g_file_path;
std::atomic<int32_t> g_hang_id{0};
std::atomic<int> g_response_ends{0};
std::atomic<int> g_recv_ends{0};
std::atomic<int> g_bodies{0};    // body receptions begun
std::atomic<int> g_cut_ends{0};  // responses that ended cut (1)
std::atomic<int> g_later{0};     // requests answered from another thread

// One answer in progress: the pieces of a streamed body, or the body being received.
struct answer {
  std::string text;
  int pieces_left = 0;
  std::string piece;
  uint64_t received = 0;
  uint32_t sum = 0;
  http_response* resp = nullptr;  // ours again when its start is refused (-1)
};

answer* answer_of(http_request* r) { return static_cast<answer*>(r->user_data); }

int end_response(http_request* r, int result) {
  ++g_response_ends;
  if (result == 1) ++g_cut_ends;
  answer* a = answer_of(r);
  if (a && result == -1) free(a->resp);
  delete a;
  return 0;
}

// Streamed, length unknown: n pieces, then the empty piece.
int next_piece(http_request* r) {
  answer* a = answer_of(r);
  uv_buf_t piece = http_buf(nullptr, 0);
  if (a->pieces_left > 0) {
    a->piece = "piece " + std::to_string(a->pieces_left--) + "\n";
    piece = http_buf(a->piece.data(), a->piece.size());
  }
  http_continue_write_buf(g_server, r->id, &piece);
  return 0;
}

// A known length: the whole text at once.
int whole_text(http_request* r) {
  answer* a = answer_of(r);
  uv_buf_t piece = http_buf(a->text.data(), a->text.size());
  http_continue_write_buf(g_server, r->id, &piece);
  return 0;
}

void answer_text(http_request* r, answer* a, const char** extra = nullptr) {
  http_response* resp = http_create_response(g_server, r->id);
  resp->status_code = 200;
  resp->reason = "OK";
  resp->content_type = "text/plain";
  resp->content_length = static_cast<int64_t>(a->text.size());
  resp->extra_headers = extra;
  r->user_data = a;
  a->resp = resp;
  if (http_start_write_response(g_server, r->id, resp, whole_text, end_response, a) != 0) {
    delete a;
    free(resp);
  }
}

int on_body(http_request* r, uv_buf_t* piece) {
  answer* a = answer_of(r);
  for (size_t i = 0; i < piece->len; ++i) a->sum = a->sum * 31 + static_cast<unsigned char>(piece->base[i]);
  a->received += piece->len;
  return 0;
}

// A host slower than the peer: each piece costs it a while (on the loop, as a host's own work
// would), so the body waits in the library unless the peer is held back.
int on_slow_body(http_request* r, uv_buf_t* piece) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return on_body(r, piece);
}

int32_t on_body_end(http_request* r, int32_t status) {
  ++g_recv_ends;
  answer* a = answer_of(r);
  if (status != 0 || !a) return 0;
  a->text = "bytes=" + std::to_string(a->received) + " sum=" + std::to_string(a->sum);
  answer_text(r, a);
  return 0;
}

int host(http_request* r) {
  std::string url = r->url ? r->url : "";
  if (url == "/keep") {
    // A keep-alive time-out on the stream's record: the stream still ends with its response, the
    // connection takes it as its idle time.
    pt::set_keepalive(r, 200);
    http_response_status(g_server, r->id, 200, "OK", nullptr, end_response, nullptr);
  } else if (url == "/set_options") {
    // Options of the connection, and one of the next file response (this stream's, unused).
    uint32_t v[3] = {7000, 4096, 50};
    int32_t options[3] = {HTTP_OPT_KEEPALIVE_MS, HTTP_OPT_FILE_CHUNK_SIZE, HTTP_OPT_PROGRESS_INTERVAL_MS};
    int failed = 0;
    for (int i = 0; i < 3; ++i) failed += http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, options[i], &v[i], 4) != 0;
    char type[] = "text/x-kept";
    failed += http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_CONTENT_TYPE, type, -1) != 0;
    http_response_status(g_server, r->id, failed ? 500 : 200, failed ? "Failed" : "OK", nullptr, end_response,
                         nullptr);
  } else if (url == "/options") {
    // The connection's options as this stream's record reads them.
    uint32_t chunk = 0;
    uint32_t interval = 0;
    int32_t len = 4;
    http_get_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_FILE_CHUNK_SIZE, &chunk, &len);
    http_get_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_PROGRESS_INTERVAL_MS, &interval, &len);
    int32_t keepalive = http_get_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_KEEPALIVE_MS, nullptr, nullptr);
    answer* a = new answer;
    a->text = "keepalive=" + std::to_string(keepalive) + " chunk=" + std::to_string(chunk) +
              " interval=" + std::to_string(interval);
    answer_text(r, a);
  } else if (url == "/status") {
    http_response_status(g_server, r->id, 200, "OK", nullptr, end_response, nullptr);
  } else if (url.rfind("/stream", 0) == 0) {
    answer* a = new answer;
    size_t n = url.find("n=");
    a->pieces_left = n == std::string::npos ? 5 : atoi(url.c_str() + n + 2);
    http_response* resp = http_create_response(g_server, r->id);
    resp->status_code = 200;
    resp->content_length = -1;
    r->user_data = a;
    a->resp = resp;
    http_start_write_response(g_server, r->id, resp, next_piece, end_response, a);
  } else if (url == "/fields") {
    // What the request record says, and hop-by-hop lines the library must drop.
    static const char* extra[] = {"Connection: keep-alive", "Keep-Alive: timeout=5", "X-Kept: yes", nullptr};
    answer* a = new answer;
    a->text = "major=" + std::to_string(r->http_major) + "." + std::to_string(r->http_minor) +
              " method=" + std::to_string(r->method) + " host=" + (r->host ? r->host : "-") +
              " length=" + std::to_string(r->content_length) + " cookie=" + (r->cookie ? r->cookie : "-") + "\n" +
              (r->raw_headers ? r->raw_headers : "");
    answer_text(r, a, extra);
  } else if (url == "/echo") {
    answer* a = new answer;
    r->user_data = a;
    if (http_start_recv_buf(g_server, r->id, on_body, on_body_end, a) != 0)
      delete a;
    else
      ++g_bodies;
  } else if (url == "/slow_echo") {
    answer* a = new answer;
    r->user_data = a;
    if (http_start_recv_buf(g_server, r->id, on_slow_body, on_body_end, a) != 0) delete a;
  } else if (url == "/file") {
    http_file_send_start(g_server, r->id, g_file_path.c_str(), end_response, nullptr);
  } else if (url == "/upgrade") {
    // A 101 cannot go out on a stream: refused with the request, which is answered again.
    http_response_status(
        g_server, r->id, 101, "Switching Protocols", nullptr,
        [](http_request* req, int result) {
          if (result == -1 && req->client)
            http_response_status(g_server, req->id, 426, "Upgrade Required", nullptr, end_response, nullptr);
          return 0;
        },
        nullptr);
  } else if (url == "/later") {
    // Answered from another thread, through the call channel.
    ++g_later;
    int32_t id = r->id;
    std::thread([id] {
      http_response_status(g_server, id, 202, "Accepted", nullptr, end_response, nullptr);
    }).detach();
  } else if (url == "/hang") {
    g_hang_id = r->id;  // answered by nobody: the test stops it
  } else {
    http_response_status(g_server, r->id, 404, "Not Found", nullptr, end_response, nullptr);
  }
  return 0;
}

std::string pattern(size_t n) { return pt::pseudo_random_bytes(n, 26); }

// The resident memory of this process (the server's loop runs in it), in KiB.
long rss_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  if (f) fclose(f);
  return kib;
}

uint32_t sum_of(const std::string& s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum = sum * 31 + c;
  return sum;
}

class H2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new pt::Chain(pt::make_chain(0));
    ca_path_ = new std::string(pt::write_temp_file("ca.pem", chain_->root.cert));
    file_ = new std::string(pattern(1 << 20));
    g_file_path = pt::write_temp_file("one-mib.bin", *file_);
    upload_path_ = new std::string(pt::write_temp_file("upload.bin", pattern(3 << 20)));
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete ca_path_;
    delete file_;
    delete upload_path_;
  }
  void SetUp() override {
#if defined(_WIN32)
    // Every check here starts Linux clients (curl, nghttp, h2load, python3).
    GTEST_SKIP() << "starts Linux HTTP/2 clients";
#endif
    pt::log_capture_start();
    g_hang_id = 0;
    g_response_ends = 0;
    g_recv_ends = 0;
    g_bodies = 0;
    g_later = 0;
  }

  // A plain or HTTPS server with HTTP_OPT_HTTP2 set before it runs.
  std::unique_ptr<pt::LoopServer> start(bool tls, uint32_t bits) {
    http_server* server = nullptr;
    if (tls) {
      server = pt::https_loopback_server(chain_->leaf.cert, chain_->leaf.key, 128);
    } else {
      server = pt::loopback_http_server();
    }
    EXPECT_NE(server, nullptr);
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2, &bits, 4), 0);
    g_server = server;
    return std::make_unique<pt::LoopServer>(server, host);
  }

  std::string url(bool tls, uint16_t port, const std::string& path) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // curl with HTTP/2 asked for the way each kind of server takes it.
  std::string curl(bool tls, const std::string& args, int* status = nullptr) {
    std::string how = tls ? "--http2 --cacert " + *ca_path_ : "--http2-prior-knowledge";
    return pt::run_command("curl -sS --max-time 15 " + how + " " + args + " 2>&1", status);
  }
  static std::string script() {
    return std::string(getenv("PORTICO_SOURCE_DIR") ? getenv("PORTICO_SOURCE_DIR") : ".") + "/tests/h2_probe.py";
  }
  std::string probe(uint16_t port, const std::string& which) {
    return pt::run_command("/usr/bin/python3 " + script() + " " + std::to_string(port) + " " + which + " 2>&1");
  }

  static pt::Chain* chain_;
  static std::string* ca_path_;
  static std::string* file_;
  static std::string* upload_path_;
};
pt::Chain* H2::chain_ = nullptr;
std::string* H2::ca_path_ = nullptr;
std::string* H2::file_ = nullptr;
std::string* H2::upload_path_ = nullptr;

// Every kind of answer, over h2c with prior knowledge and over TLS with ALPN.
TEST_F(H2, AnswersOfEveryKindOnBothTransports) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    auto s = start(tls, tls ? 1u : 2u);
    uint16_t port = s->port();
    int status = -1;
    std::string out = curl(tls, "-o /dev/null -w '%{http_version} %{http_code}' " + url(tls, port, "/status"),
                           &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "2 200");

    out = curl(tls, url(tls, port, "/stream?n=3"));
    EXPECT_EQ(out, "piece 3\npiece 2\npiece 1\n");

    out = curl(tls, "-D - " + url(tls, port, "/fields") + " -H 'X-Probe: One'");
    EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
    EXPECT_NE(out.find("major=2.0 method=1 host=127.0.0.1:" + std::to_string(port) + " length=0"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("x-probe:One\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("x-kept: yes"), std::string::npos) << out;
    EXPECT_EQ(out.find("keep-alive"), std::string::npos) << out;
    EXPECT_EQ(out.find("connection"), std::string::npos) << out;
    EXPECT_EQ(out.find("transfer-encoding"), std::string::npos) << out;

    // A body of a few MiB through the host's body reception, with its length and without.
    std::string want = "bytes=" + std::to_string(3 << 20) + " sum=" + std::to_string(sum_of(pattern(3 << 20)));
    out = curl(tls, "--data-binary @" + *upload_path_ + " " + url(tls, port, "/echo"));
    EXPECT_EQ(out, want);
    out = curl(tls,
               "-H 'Content-Length:' -H 'Transfer-Encoding:' -T " + *upload_path_ + " " + url(tls, port, "/echo"));
    EXPECT_EQ(out, want);

    out = curl(tls, "-o - " + url(tls, port, "/file"));
    EXPECT_TRUE(out == *file_) << out.size() << " bytes";

    // HEAD gets the head of the file, a range its bytes.
    out = curl(tls, "-I " + url(tls, port, "/file"));
    EXPECT_NE(out.find("content-length: 1048576"), std::string::npos) << out;
    out = curl(tls, "-r 10-19 -w ' %{http_code}' " + url(tls, port, "/file"));
    EXPECT_EQ(out, file_->substr(10, 10) + " 206");

    out = curl(tls, "-o /dev/null -w '%{http_code}' " + url(tls, port, "/upgrade"));
    EXPECT_EQ(out, "426");
    EXPECT_EQ(pt::log_count_prefix("_async_http_start_write_response, no 101 on HTTP/2"), 1);
    pt::log_capture_start();
  }
}

// A connection that served a large answer and went idle serves the next one whole: the batch
// buffer it gave back while idle is made again.
TEST_F(H2, LargeAnswersAfterAnIdleSpell) {
  auto s = start(false, 2);
  // One connection, one stream at a time: it is idle between the answers.
  int status = -1;
  std::string out = pt::run_command("h2load -n 4 -c 1 -m 1 " + url(false, s->port(), "/file") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("4 succeeded, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("4 2xx"), std::string::npos) << out;
}

// With the option at 0 nothing changes: TLS offers no h2, and the preface is a malformed head.
TEST_F(H2, OffKeepsHttp1) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto s = start(tls, 0);
    uint16_t port = s->port();
    int status = -1;
    std::string out = curl(tls, "-o /dev/null -w '%{http_version} %{http_code}' " + url(tls, port, "/status"),
                           &status);
    if (tls) {
      EXPECT_EQ(out, "1.1 200");
    } else {
      EXPECT_NE(status, 0) << out;
    }
  }
}

TEST_F(H2, OptionRefusesWhatIsNotBuilt) {
  http_server* server = pt::loopback_http_server();
  ASSERT_NE(server, nullptr);
  struct Case {
    uint32_t bits;
    int32_t result;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, -1}, {6, -1}, {8, -1}};
  for (const Case& c : cases) {
    uint32_t bits = c.bits;
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2, &bits, 4), c.result) << c.bits;
  }
  uint32_t got = 0;
  int32_t len = 4;
  EXPECT_EQ(http_get_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2, &got, &len), 0);
  EXPECT_EQ(got, 3u);  // the refused values changed nothing
  uint32_t streams = 7;
  EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2_MAX_STREAMS, &streams, 4), 0);
  EXPECT_EQ(http_get_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2_MAX_STREAMS, &got, &len), 0);
  EXPECT_EQ(got, 7u);
  pt::LoopServer run(server, host);  // runs and stops it
}

// Many streams on one connection, and load from several connections at once.
TEST_F(H2, MultiplexedStreamsAndLoad) {
  auto s = start(false, 2);
  uint16_t port = s->port();
  int status = -1;
  std::string out = pt::run_command("nghttp -nv -m 100 " + url(false, port, "/stream?n=4") + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  size_t answered = 0;
  for (size_t at = out.find(":status: 200"); at != std::string::npos; at = out.find(":status: 200", at + 1))
    ++answered;
  EXPECT_EQ(answered, 100u);
  EXPECT_EQ(out.find("RST_STREAM"), std::string::npos);

  out = pt::run_command("h2load -n 2000 -c 4 -m 16 " + url(false, port, "/status") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("2000 succeeded, 0 failed"), std::string::npos) << out;
  EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() >= 2000 + 100; }));
}

// The cap on streams is what SETTINGS says (100 unless set), and it holds: nghttp opens its 12
// streams before it reads our SETTINGS, and those beyond the cap are refused (REFUSED_STREAM, no
// request made of them).  The head cap goes out as the header list size.
TEST_F(H2, SettingsSayTheCaps) {
  struct Case {
    uint32_t streams;
    uint32_t head_bytes;
    const char* lines[2];
    int answered;
  } cases[] = {
      {0, 0, {"SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100", nullptr}, 12},
      {3, 4096, {"SETTINGS_MAX_CONCURRENT_STREAMS(0x03):3", "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):4096"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams);
    g_response_ends = 0;
    auto s = start(false, 2);
    EXPECT_EQ(s->set_server_option(HTTP_OPT_HTTP2_MAX_STREAMS, c.streams), 0);
    EXPECT_EQ(s->set_server_option(HTTP_OPT_MAX_HEAD_BYTES, c.head_bytes), 0);
    int status = -1;
    std::string out = pt::run_command("nghttp -nv -m 12 " + url(false, s->port(), "/stream?n=2") + " 2>&1",
                                      &status);
    EXPECT_EQ(status, 0);
    for (const char* line : c.lines) {
      if (line) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
      }
    }
    auto count = [&](const std::string& what) {
      int n = 0;
      for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(":status: 200"), c.answered);
    EXPECT_EQ(count("error_code=REFUSED_STREAM"), 12 - c.answered);
    EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() == c.answered; }));
    s->stop();
    EXPECT_EQ(g_response_ends.load(), c.answered);
  }
}

// Answers from other threads reach their streams, many at once on one connection.
TEST_F(H2, AnswersFromOtherThreads) {
  auto s = start(false, 2);
  int status = -1;
  std::string out = pt::run_command("nghttp -n -m 50 " + url(false, s->port(), "/later") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() == 50; }));
}

// A connection without streams ends with GOAWAY after the idle time (here the head time-out);
// the stop ends a connection with a body in flight, whose end is told once.
TEST_F(H2, IdleTimeAndStop) {
  auto s = start(false, 2);
  EXPECT_EQ(s->set_server_option(HTTP_OPT_HEAD_TIMEOUT_MS, 300), 0);
  EXPECT_EQ(probe(s->port(), "idle"), "answered GOAWAY NO_ERROR closed\n");
  std::string out;
  std::thread client([&] { out = probe(s->port(), "hold_body"); });
  // The body reception has begun (no end yet) before the stop.
  ASSERT_TRUE(pt::wait_until([&] { return g_bodies.load() == 1; }, 10000));
  EXPECT_EQ(g_recv_ends.load(), 0);
  s->stop();
  client.join();
  EXPECT_EQ(out, "GOAWAY NO_ERROR closed\n");
  EXPECT_EQ(g_recv_ends.load(), 1);
}

// Level 1 options set through a stream's record are the connection's: later streams of the
// connection read them, another connection does not, and the keep-alive time-out is the
// connection's idle time.  The next file's media type stays with the stream that set it.
TEST_F(H2, StreamOptionsReachTheConnection) {
  {
    // Over TLS: this curl reuses a prior-knowledge connection wrongly (a framing error of its own).
    auto s = start(true, 1);
    uint16_t port = s->port();
    std::string out = curl(true, "-o /dev/null -o - -o /dev/null -w '[%{num_connects} %{content_type}]' " +
                                     url(true, port, "/set_options") + " " + url(true, port, "/options") + " " +
                                     url(true, port, "/file"));
    EXPECT_EQ(out, "[1 ]keepalive=7000 chunk=4096 interval=50[0 text/plain][0 application/octet-stream]");
    EXPECT_EQ(curl(true, url(true, port, "/options")), "keepalive=0 chunk=0 interval=0");
  }
  // Without the keep-alive time-out the connection would stay 30 s, past the probe's wait.
  auto s = start(false, 2);
  EXPECT_EQ(probe(s->port(), "idle_keep"), "answered GOAWAY NO_ERROR closed\n");
}

// The peer cancels a stream, or goes: the response's end hears the cut once (1), the connection's
// other streams go on.
TEST_F(H2, PeerCutsAResponse) {
  struct Case {
    const char* probe;
    const char* seen;
    int response_ends;  // the cut one, and the status answer that followed
  } cases[] = {
      {"client_reset", "data came stream 3 answered\n", 2},
      {"vanish", "data came\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    g_response_ends = 0;
    g_cut_ends = 0;
    auto s = start(false, 2);
    EXPECT_EQ(probe(s->port(), c.probe), c.seen);
    EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() == c.response_ends && g_cut_ends == 1; }));
    EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == 0 || std::string(c.probe) != "vanish"; }));
    s->stop();
    EXPECT_EQ(g_response_ends.load(), c.response_ends);
    EXPECT_EQ(g_cut_ends.load(), 1);
  }
}

// The peer's window follows the host's reading: a host that does not read stops the peer.
TEST_F(H2, WindowFollowsTheHostsReading) {
  auto s = start(false, 2);
  EXPECT_EQ(probe(s->port(), "read_body"), "stream window given back\n");
  EXPECT_EQ(probe(s->port(), "unread_body"), "stream window kept\n");
}

// A 64 MiB body that its host takes slowly: every byte arrives, and what the stream holds
// meanwhile stays within its window (256 KiB), so the server's memory does not follow the body.
TEST_F(H2, SlowHostTakesALargeBodyWithinTheWindow) {
  constexpr size_t kSize = size_t{64} << 20;
  constexpr uint32_t kStreamWindow = 256 * 1024;
  std::string body = pattern(kSize);
  std::string path = pt::write_temp_file("sixty-four-mib.bin", body);
  const std::string want = "bytes=" + std::to_string(kSize) + " sum=" + std::to_string(sum_of(body));
  body = std::string();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    auto s = start(tls, tls ? 1u : 2u);
    h2_take_held_peak();
    long rss_before = rss_kib();
    std::string how = tls ? "--http2 --cacert " + *ca_path_ : "--http2-prior-knowledge";
    int status = -1;
    std::string out = pt::run_command("curl -sS --max-time 180 " + how + " --data-binary @" + path + " " +
                                          url(tls, s->port(), "/slow_echo") + " 2>&1",
                                      &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, want);
    uint32_t peak = h2_take_held_peak();
    // The host's pace decides how much waits; the window bounds it whatever that pace.
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kStreamWindow);
    printf("64 MiB body, slow host: at most %u bytes held by the stream, resident %ld KiB -> %ld KiB\n", peak,
           rss_before, rss_kib());
    EXPECT_TRUE(pt::wait_until([&] { return g_recv_ends.load() == 1 && g_response_ends.load() == 1; }));
    g_recv_ends = 0;
    g_response_ends = 0;
  }
  remove(path.c_str());
}

// The send and body time-outs watch each stream: the stream is reset, its end told once.
TEST_F(H2, TimeOutsResetTheStream) {
  struct Case {
    const char* probe;
    int32_t option;
    int recv_ends;
    int response_ends;
  } cases[] = {
      {"closed_window", HTTP_OPT_SEND_TIMEOUT_MS, 0, 1},
      // The host answers after the body's end; that start is refused (-1): the stream is gone.
      {"stalled_body", HTTP_OPT_BODY_TIMEOUT_MS, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    g_response_ends = 0;
    g_recv_ends = 0;
    auto s = start(false, 2);
    EXPECT_EQ(s->set_server_option(c.option, 300), 0);
    EXPECT_EQ(probe(s->port(), c.probe), "RST_STREAM 1 CANCEL\n");
    EXPECT_TRUE(
        pt::wait_until([&] { return g_recv_ends.load() == c.recv_ends && g_response_ends == c.response_ends; }));
    s->stop();
    EXPECT_EQ(g_recv_ends.load(), c.recv_ends);
    EXPECT_EQ(g_response_ends.load(), c.response_ends);
  }
}

// The host stops one stream; the other stream of the same connection completes.
TEST_F(H2, StopResetsOnlyItsStream) {
  auto s = start(false, 2);
  uint16_t port = s->port();
  std::string out;
  std::thread client([&] { out = probe(port, "stop_one"); });
  ASSERT_TRUE(pt::wait_until([&] { return g_hang_id.load() != 0; }, 10000));
  EXPECT_EQ(http_stop_response(g_server, g_hang_id), 0);
  client.join();
  EXPECT_EQ(out, "RST_STREAM 1 CANCEL; stream 3 ended with " + std::to_string(11 * 9 + 9 * 8) + " bytes\n");
}

// Frames written by hand: what a client library would never send gets the answer the protocol
// prescribes, and an Expect that no client at hand sends on HTTP/2 gets its interim 100 as HEADERS.
TEST_F(H2, HandMadeFrames) {
  auto s = start(false, 2);
  uint16_t port = s->port();
  struct Case {
    const char* probe;
    std::string seen;
  } cases[] = {
      {"bad_preface", "closed\n"},
      {"even_stream", "GOAWAY PROTOCOL_ERROR\n"},
      {"upper_case_name", "RST_STREAM 1 PROTOCOL_ERROR\nstream 3 answered\n"},
      {"beyond_window", "RST_STREAM 1 FLOW_CONTROL_ERROR\n"},
      {"window_overflow", "GOAWAY FLOW_CONTROL_ERROR\n"},
      {"stream_window_overflow", "RST_STREAM 1 FLOW_CONTROL_ERROR\n"},
      {"big_head", "RST_STREAM 1 REFUSED_STREAM\nstream 3 answered\n"},
      {"split_cookies", "a=1; b=2 | True\n"},
      {"expect_continue", "100 200 bytes=5 sum=" + std::to_string(sum_of("hello")) + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe(port, c.probe), c.seen) << c.probe;
  // Every connection went; the server still answers.
  EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == 0; }));
  EXPECT_EQ(curl(false, "-o /dev/null -w '%{http_code}' " + url(false, port, "/status")), "200");
}

const char kFlooded[] =
    "HTTP/2 session receive failed: Flooding was detected in this HTTP/2 session, and it must be closed";
const char kEmpty[] = "HTTP/2 connection: too many frames without content, GOAWAY";

// Floods: each ends its connection (GOAWAY ENHANCE_YOUR_CALM, or just the close for a peer that
// does not read), another connection on the same loop is answered meanwhile, and nothing of the
// flood stays behind.  The memory figures are printed for the record.
TEST_F(H2, FloodsEndTheirConnection) {
  struct Case {
    const char* probe;
    const char* seen;
    const char* log;  // the line that says why
    int32_t option;   // a server option set for the case (0: none)
    uint32_t value;
  } cases[] = {
      {"rapid_reset", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n",
       "HTTP/2 connection: too many streams reset before their answer, GOAWAY", 0, 0},
      // nghttp2's own cap on CONTINUATION frames comes first with the default head cap; a small
      // head cap cuts the block at twice its bytes.
      {"continuation_flood", "GOAWAY ENHANCE_YOUR_CALM closed | cut\n",
       "HTTP/2 session receive failed: Too many CONTINUATION frames following a HEADER frame", 0, 0},
      {"continuation_flood", "GOAWAY ENHANCE_YOUR_CALM closed | cut\n",
       "HTTP/2 stream 1: header block beyond 8192 bytes, GOAWAY", HTTP_OPT_MAX_HEAD_BYTES, 4096},
      // PING and SETTINGS in one read queue more ACKs than nghttp2 keeps; spread out, the budget of
      // frames without content would end them.
      {"ping_flood", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kFlooded, 0, 0},
      {"settings_flood", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kFlooded, 0, 0},
      {"priority_flood", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kEmpty, 0, 0},
      {"empty_data_flood", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kEmpty, 0, 0},
      // The ACKs pile up unread.
      {"ping_flood_unread", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kFlooded, 0, 0},
      {"settings_flood_unread", "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n", kFlooded, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    auto s = start(false, 2);
    if (c.option) {
      EXPECT_EQ(s->set_server_option(c.option, c.value), 0);
    }
    long before = rss_kib();
    EXPECT_EQ(probe(s->port(), c.probe), c.seen);
    EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == 0; }));
    EXPECT_EQ(pt::log_count(c.log), 1);
    printf("flood %s: RSS %ld KiB before, %ld KiB after\n", c.probe, before, rss_kib());
    s->stop();
    pt::log_capture_start();
  }
}

// Streams the host answers from another thread, opened and reset at once: the host sees no more
// of them than the budget (200 a second) lets through, and each request's end is told once,
// whether its answer came before the reset or after.
TEST_F(H2, RapidResetOfUnansweredStreams) {
  auto s = start(false, 2);
  EXPECT_EQ(probe(s->port(), "rapid_reset_later"), "GOAWAY ENHANCE_YOUR_CALM closed | other answered\n");
  printf("requests the host saw of 2000 opened and reset: %d\n", g_later.load());
  EXPECT_GT(g_later.load(), 0);
  EXPECT_LE(g_later.load(), 201);
  EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() == g_later.load() + 1; }));
  s->stop();
  EXPECT_EQ(g_response_ends.load(), g_later.load() + 1);  // and the other connection's /status
}

// The head time-out bounds a stream's HEADERS (a block that never reaches END_HEADERS holds up
// the whole connection) and, as the idle time, a connection's wait for its first stream.
TEST_F(H2, HeadTimeOutEndsAStalledHeaderBlock) {
  struct Case {
    const char* probe;
    const char* log;
  } cases[] = {
      {"stalled_headers", "HTTP/2 stream 1: request head time-out, GOAWAY"},
      {"no_stream", "HTTP/2 connection idle: GOAWAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    pt::log_capture_start();
    auto s = start(false, 2);
    EXPECT_EQ(s->set_server_option(HTTP_OPT_HEAD_TIMEOUT_MS, 300), 0);
    EXPECT_EQ(probe(s->port(), c.probe), "GOAWAY NO_ERROR closed\n");
    EXPECT_EQ(pt::log_count(c.log), 1);
  }
}

// A peer that reads nothing at all: the streams' sends stall and so does the connection's write,
// which the send time-out ends; without it, a GOAWAY of ours (here for a PING flood) that cannot
// go out ends the connection after its wait.  The peer waits 5 s before it reads.
TEST_F(H2, ConnectionThatTakesNothingGoes) {
  struct Case {
    const char* probe;
    uint32_t send_timeout_ms;
    const char* log;
  } cases[] = {
      {"never_reads", 300, "send time-out, no progress for 300 ms, close client"},
      {"never_reads_flood", 0, "HTTP/2 connection: GOAWAY not taken, close client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    pt::log_capture_start();
    g_response_ends = 0;
    auto s = start(false, 2);
    EXPECT_EQ(s->set_server_option(HTTP_OPT_SEND_TIMEOUT_MS, c.send_timeout_ms), 0);
    std::string out;
    uint16_t port = s->port();
    std::thread client([&] {
      out = pt::run_command("/usr/bin/python3 " + script() + " " + std::to_string(port) + " " + c.probe +
                            " 5 2>&1");
    });
    EXPECT_TRUE(pt::wait_until([&] { return g_response_ends.load() == 10; }, 20000));
    EXPECT_TRUE(pt::wait_until([&] { return s->client_count() == 0; }, 20000));
    EXPECT_EQ(pt::log_count(c.log), 1);
    client.join();
    EXPECT_EQ(out, "closed\n");
  }
}

// The stop sends GOAWAY through the connection's transport, TLS too; the request in flight is cut.
TEST_F(H2, StopSaysGoawayOnBothTransports) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "h2 over TLS" : "h2c prior knowledge");
    g_hang_id = 0;
    auto s = start(tls, tls ? 1u : 2u);
    std::string out;
    uint16_t port = s->port();
    std::thread client([&] { out = probe(port, tls ? "tls_hold_request" : "hold_request"); });
    EXPECT_TRUE(pt::wait_until([&] { return g_hang_id.load() != 0; }, 10000));
    s->stop();
    client.join();
    EXPECT_EQ(out, "GOAWAY NO_ERROR closed\n");
  }
}

}  // namespace
