// HTTPS end to end: servers made by the two creators, answered through the whole HTTP layer,
// against curl, openssl s_client and the in-test TLS client.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/http_server.h"
#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/tls_client.h"
#include "transport/tls_ctx.h"
#include "transport/tls_engine.h"
#include "transport/transport.h"

namespace {

int32_t len_of(const std::string& s) { return static_cast<int32_t>(s.size()); }

// A fixed seed makes the result repeatable: the same length gives the same bytes, and a shorter
// pattern is a prefix of a longer one. The output holds lower-case letters alone, so a body made
// from it can't contain the blank line that ends an HTTP head.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The seed must not be zero: xorshift maps zero to zero, and the pattern would be a single
  // repeated letter.
  uint32_t x = 88172645u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>('a' + x % 26);
  }
  return s;
}

// Comparing digests keeps a failed check on a large file to two short hex strings instead of
// megabytes of output.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first, so the byte 0xA7 becomes "a7".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The checks against curl and openssl s_client start them as Linux programs; a Windows build
// under Wine cannot (its curl checks are in tests/windows/serve_e2e.sh).
#if defined(_WIN32)
#define SKIP_WITHOUT_LINUX_CLIENTS() GTEST_SKIP() << "starts Linux curl or openssl s_client"
#else
// Expands to an expression so that the semicolon after the macro stays valid. The other branch
// returns from the test body, which is why tests use the macro first, before a server is started.
#define SKIP_WITHOUT_LINUX_CLIENTS() (void)0
#endif


// A file that can't be opened reads as empty, so a missing download shows up as a digest mismatch.
std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// ---- the host --------------------------------------------------------------------------------
// Routes by target: /status, /stream (kStreamSize bytes in pieces), /file, /upload (POST whose
// body is received, then answered with the stream); every connection is kept alive.
constexpr size_t kStreamSize = 1 << 20;
// The stream size is not a multiple of this: 1048576 bytes go out as 26 pieces of 40000 and a last
// one of 8576, which exercises the short final piece.
constexpr size_t kPiece = 40000;
// Built on first use and kept until the program ends, so the pointers that continue_stream hands
// out stay valid however long a write takes.
const std::string& stream_body() {
  static const std::string body = pattern(kStreamSize);
  return body;
}

// Set by Https::start before the loop server is created, because the handlers below reach the
// server through it. It holds one server, so tests must not run two at once.
http_server* g_server = nullptr;
std::string g_file_path;
// Guards g_upload, which on_upload_data fills while the server runs and the test body compares
// afterwards.
std::mutex g_mu;
std::string g_upload;  // body bytes the host received
std::atomic<int> g_upload_ends{0};
std::atomic<int> g_requests{0};
std::atomic<int> g_response_ends{0};

int on_response_end(http_request*, int) {
  ++g_response_ends;
  return 0;
}

// Keeps no position of its own: the offset of the next piece comes from sent_pos, so one function
// serves several requests in a row. At sent_pos 1040000 the remaining 8576 bytes are chosen over
// kPiece. sent_pos must not pass kStreamSize, or the unsigned subtraction would wrap.
int continue_stream(http_request* request) {
  static uv_buf_t piece;  // read at once: the loop thread calls http_continue_write_buf directly
  size_t off = static_cast<size_t>(request->response->sent_pos);
  size_t n = std::min(kPiece, kStreamSize - off);
  // uv_buf_t has a non-const base pointer, hence the cast; the piece points straight into the
  // shared body without a copy.
  piece = uv_buf_init(const_cast<char*>(stream_body().data()) + off, static_cast<unsigned>(n));
  http_continue_write_buf(g_server, request->id, &piece);
  return 0;
}

// Shared by /stream and by the end of an upload. The declared length has to equal what
// continue_stream hands over in total, since the client uses it to find the end of the body on a
// connection that stays open.
void start_stream(http_request* request) {
  http_response* r = http_create_response(g_server, request->id);
  r->status_code = 200;
  r->reason = "OK";
  r->content_type = "text/plain";
  r->content_length = static_cast<int64_t>(kStreamSize);
  http_start_write_response(g_server, request->id, r, continue_stream, on_response_end, nullptr);
}

// /late: the body is not handed over when the head is out; the test hands it over itself later.
std::atomic<int32_t> g_late_id{0};
// Length 9 leaves out the terminating zero. The descriptor is global because the test passes its
// address to http_continue_write_buf after the handler has returned.
uv_buf_t g_late_body = uv_buf_init(const_cast<char*>("late body"), 9);

// Publishes the request id and returns without writing, so the response stays open with its head
// sent and 9 bytes still owed.
int continue_late(http_request* request) {
  g_late_id = request->id;
  return 0;
}

// The body may arrive in several pieces; appending them in order rebuilds it for the comparison in
// the test.
int on_upload_data(http_request*, uv_buf_t* piece) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_upload.append(piece->base, piece->len);
  return 0;
}

int32_t on_upload_end(http_request* request, int32_t status) {
  ++g_upload_ends;
  // Answers just a complete, successful upload. After an error or a short body no response is
  // started, and the waiting client's check fails instead of passing on partial data.
  if (status == 0 && request->body_received == request->content_length) start_stream(request);
  return 0;
}

// The request handler given to LoopServer. It picks one way of answering per target, so each test
// chooses the server path it exercises through its URL.
int host(http_request* request) {
  ++g_requests;
  int32_t keep = 3000;
  // The last argument is the size of the option value and must match the int32_t above it.
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
  // A null url becomes an empty string and, like "/" or an unknown target, ends in the plain 200
  // branch.
  std::string url = request->url ? request->url : "";
  if (url == "/stream") {
    start_stream(request);
  } else if (url == "/late") {
    http_response* r = http_create_response(g_server, request->id);
    r->status_code = 200;
    r->reason = "OK";
    r->content_length = static_cast<int64_t>(g_late_body.len);
    http_start_write_response(g_server, request->id, r, continue_late, on_response_end, nullptr);
  } else if (url == "/file") {
    http_file_send_start(g_server, request->id, g_file_path.c_str(), on_response_end, nullptr);
  } else if (url == "/upload") {
    http_start_recv_buf(g_server, request->id, on_upload_data, on_upload_end, nullptr);
  } else {
    http_response_status(g_server, request->id, 200, "OK", nullptr, on_response_end, nullptr);
  }
  return 0;
}

// The certificate chain, CA file and 4 MiB file are built once and shared by the suite, while each
// test starts its own server. Tests must therefore leave the shared objects unchanged.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new pt::Chain(pt::make_chain(2));
    ca_path_ = new std::string(pt::write_temp_file("ca.pem", chain_->root.cert));
    file_ = new std::string(pattern(4 << 20));
    g_file_path = pt::write_temp_file("four-mib.bin", *file_);
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete ca_path_;
    delete file_;
  }

  // Runs before the test starts a server, so the counters and captured log lines that a test
  // compares are its own and not left over from the previous one.
  void SetUp() override {
    pt::log_capture_start();
    g_requests = 0;
    g_response_ends = 0;
    g_upload_ends = 0;
    g_upload.clear();
  }

  // An HTTPS server from the chain (leaf + both intermediates) on the test ports.
  static http_server* make_server(const pt::Chain& chain) {
    // The cert_pem entries hold raw pointers into these strings, so wire must outlive the creator
    // call.
    std::vector<std::string> wire = chain.wire();
    std::vector<cert_pem> entries;
    for (const std::string& s : wire) entries.push_back(cert_pem{s.data(), len_of(s)});
    // The lambda borrows entries and wire by reference; on_test_ports has to be finished with it
    // before this function returns.
    return pt::on_test_ports([&](uint16_t first, uint16_t last, uint16_t* port) {
      return https_server_init_cert_chain("127.0.0.1", first, last, 128, entries.data(),
                                          static_cast<int32_t>(entries.size()), chain.leaf.key.data(),
                                          len_of(chain.leaf.key), port);
    });
  }

  // Passing no server gives one with the suite's chain. g_server is set before LoopServer gets the
  // handler, since the first request may use it at once.
  std::unique_ptr<pt::LoopServer> start(http_server* server = nullptr) {
    if (!server) server = make_server(*chain_);
    g_server = server;
    return std::make_unique<pt::LoopServer>(server, host);
  }

  // Reads the option on the loop thread, where the server's connections are managed. The lambda
  // writes to a local, so this depends on on_loop returning after the lambda has run.
  uint32_t client_count(pt::LoopServer& s) {
    uint32_t n = 0;
    s.on_loop([&] {
      int32_t len = 4;
      http_get_opt(HTTP_OPT_LEVEL_SERVER, s.server(), HTTP_OPT_CLIENT_COUNT, &n, &len);
    });
    return n;
  }

  // Errors are merged into the output so a failed check can print them. With -s a successful run
  // adds nothing of its own, which lets tests compare the output exactly. The CA option makes curl
  // verify the server against the test root.
  std::string curl(const std::string& args, int* status = nullptr) {
    return pt::run_command("curl -sS --max-time 15 --cacert " + *ca_path_ + " " + args + " 2>&1", status);
  }
  // curl also matches the certificate against the host in the URL, so the leaf must cover this
  // address.
  std::string url(uint16_t port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  static pt::Chain* chain_;
  static std::string* ca_path_;
  static std::string* file_;
};
pt::Chain* Https::chain_ = nullptr;
std::string* Https::ca_path_ = nullptr;
std::string* Https::file_ = nullptr;

// Each call spoils one argument and leaves the others valid, so a null result points to that
// argument's check. The empty log at the end covers all the calls together.
TEST_F(Https, CreatorsRefuseMissingArgumentsSilently) {
  const pt::Pem& leaf = chain_->leaf;
  const char* c = leaf.cert.c_str();
  const char* k = leaf.key.c_str();
  int32_t cl = len_of(leaf.cert), kl = len_of(leaf.key);
  cert_pem entry{c, cl};
  uint16_t port = 0;
  EXPECT_EQ(https_server_init(nullptr, 0, 0, 8, c, cl, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init("", 0, 0, 8, c, cl, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init("127.0.0.1", 0, 0, 8, nullptr, cl, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init("127.0.0.1", 0, 0, 8, c, 0, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init("127.0.0.1", 0, 0, 8, c, cl, nullptr, kl, &port), nullptr);
  EXPECT_EQ(https_server_init("127.0.0.1", 0, 0, 8, c, cl, k, 0, &port), nullptr);
  EXPECT_EQ(https_server_init_cert_chain("", 0, 0, 8, &entry, 1, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init_cert_chain("127.0.0.1", 0, 0, 8, nullptr, 1, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, 0, k, kl, &port), nullptr);
  EXPECT_EQ(https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &entry, 1, k, 0, &port), nullptr);
  EXPECT_TRUE(pt::log_lines().empty());
}

TEST_F(Https, CreatorsReportWhatFailed) {
  const pt::Pem& leaf = chain_->leaf;
  cert_pem bad{"junk", 4};
  cert_pem good{leaf.cert.c_str(), len_of(leaf.cert)};
  struct Case {
    const char* what;
    std::function<http_server*()> make;
    // Lines of other levels are ignored. The chain creator's final line also starts with
    // "https_server_init", so that prefix doesn't tell the two creators apart.
    std::vector<std::string> lines;  // level 1 lines, in order
  } cases[] = {
      {"single: unreadable certificate",
       [&] {
         uint16_t p;
         return https_server_init("127.0.0.1", 0, 0, 8, "junk", 4, leaf.key.c_str(), len_of(leaf.key), &p);
       },
       {"create_ssl_ctx, PEM_read_bio_X509 fail.", "https_server_init, create_ssl_ctx fail."}},
      {"chain: unreadable certificate",
       [&] {
         uint16_t p;
         return https_server_init_cert_chain("127.0.0.1", 0, 0, 8, &bad, 1, leaf.key.c_str(), len_of(leaf.key), &p);
       },
       {"create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail.", "https_server_init, create_ssl_ctx fail."}},
      {"single: no server (the context is released)",
       [&] {
         uint16_t p;
         // The certificate and key are valid here, so the context is created and the bad address
         // makes the later server step fail.
         return https_server_init("not-an-address", 0, 0, 8, leaf.cert.c_str(), len_of(leaf.cert), leaf.key.c_str(),
                                  len_of(leaf.key), &p);
       },
       {"https_server_init, http_server_init fail."}},
      {"chain: no server (the context is released)",
       [&] {
         uint16_t p;
         return https_server_init_cert_chain("not-an-address", 0, 0, 8, &good, 1, leaf.key.c_str(),
                                             len_of(leaf.key), &p);
       },
       {"https_server_init, http_server_init fail."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restarts the capture for each case, otherwise lines from earlier cases would be counted
    // again.
    pt::log_capture_start();
    EXPECT_EQ(c.make(), nullptr);
    std::vector<std::string> lines;
    for (const pt::LogLine& l : pt::log_lines()) {
      if (l.level == 1) lines.push_back(l.text);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(Https, CurlGetsStatusStreamAndFile) {
  SKIP_WITHOUT_LINUX_CLIENTS();
  auto s = start();
  int st = -1;
  std::string out = curl("-o /dev/null -w '%{http_code} %{ssl_verify_result}' " + url(s->port(), "/"), &st);
  EXPECT_EQ(st, 0) << out;
  // HTTP status 200, then verify result 0, which is curl's value for a certificate that verified.
  EXPECT_EQ(out, "200 0");

  out = curl(url(s->port(), "/stream"), &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out.size(), kStreamSize);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 1 MiB.
  EXPECT_TRUE(out == stream_body());

  std::string dest = pt::temp_dir() + "/got.bin";
  out = curl("-o " + dest + " -w '%{http_code} %{size_download}' " + url(s->port(), "/file"), &st);
  EXPECT_EQ(st, 0) << out;
  // The file is 4 << 20 bytes, so the expected text is "200 4194304".
  EXPECT_EQ(out, "200 " + std::to_string(file_->size()));
  EXPECT_EQ(sha256_hex(read_file(dest)), sha256_hex(*file_));
}

TEST_F(Https, CurlKeepsOneConnectionForTwoRequests) {
  SKIP_WITHOUT_LINUX_CLIENTS();
  auto s = start();
  int st = -1;
  // Each URL needs its own -o, or the second body would land in the output being compared.
  // num_connects counts the new connections made for a transfer: 1 for the first and 0 for the
  // second proves reuse.
  std::string out = curl("-o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' " + url(s->port(), "/") +
                             " " + url(s->port(), "/stream"),
                         &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "200:1 200:0 ");
  EXPECT_EQ(g_requests.load(), 2);
}

TEST_F(Https, OpensslClientIsAnswered) {
  SKIP_WITHOUT_LINUX_CLIENTS();
  auto s = start();
  int st = -1;
  // Keep-alive: the server keeps the connection after the answer, so s_client ends when its
  // input ends (without -ign_eof).
  std::string out = pt::run_command(
      "sh -c \"printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 1\" | openssl s_client -connect 127.0.0.1:" +
          std::to_string(s->port()) + " -CAfile " + *ca_path_ + " -verify_return_error -servername localhost 2>&1",
      &st);
  // The sleep in the command holds the input open for a second, giving the answer time to arrive
  // before s_client ends.
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
}

// What a scanner sees of the protocol settings: ALPN, the server's own suite order, no CBC or
// static-RSA suites, no protocol below TLS 1.2, a short session lifetime.
TEST_F(Https, ProtocolSettingsSeenByOpensslClient) {
  SKIP_WITHOUT_LINUX_CLIENTS();
  auto s = start();
  struct Case {
    const char* args;    // s_client flags
    const char* expect;  // a line of its report, or null when the handshake must fail
  };
  // With h2 alone there is no common protocol, and the server is expected to select none. The TLS
  // 1.1 case lowers the client's security level because newer OpenSSL clients refuse that version
  // by themselves; this way the refusal has to come from the server.
  const Case cases[] = {
      {"-alpn http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn h2,http/1.1", "ALPN protocol: http/1.1"},
      {"-alpn h2", "No ALPN negotiated"},
      // The client lists ChaCha20 first; the server's order picks AES-128-GCM.
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
       "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"-tls1_2", "TLS session ticket lifetime hint: 300 (seconds)"},
      {"-tls1_3", "Cipher is TLS_AES_256_GCM_SHA384"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", nullptr},
      {"-tls1_2 -cipher AES128-GCM-SHA256", nullptr},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Empty input makes s_client quit after the handshake. Its exit status is not checked, since
    // some cases are meant to fail.
    std::string out = pt::run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(s->port()) + " " +
                                      c.args + " -CAfile " + *ca_path_ + " -servername localhost </dev/null 2>&1");
    if (c.expect) {
      EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << out;
    }
  }
}

TEST_F(Https, PostBodyThenLargeResponseThenAnotherRequest) {
  auto s = start();
  // Each version gets a new connection to the same server, so the upload state is reset per round;
  // otherwise the second body would be appended to the first.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    g_upload.clear();
    g_upload_ends = 0;
    pt::TlsClient client(s->port(), chain_->root.cert, version);
    ASSERT_TRUE(client.handshake());
    // A TLS record carries at most 16384 bytes of plaintext, so this body needs at least four
    // records and can't be received in one.
    std::string body = pattern(50000);
    // The body is received in body mode, whose receive stays outstanding while the large
    // response goes out; the client sends nothing more until it has read the response.
    ASSERT_TRUE(client.write("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body));
    std::string response = client.read_response(8000);
    EXPECT_EQ(pt::head_of(response).substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(pt::body_of(response) == stream_body());
    // on_upload_end counts before it starts the response, so once the response has been read the
    // count is final and needs no wait.
    EXPECT_EQ(g_upload_ends.load(), 1);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      EXPECT_TRUE(g_upload == body);
    }
    // The same connection serves the next request.
    ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string second = client.read_response(3000);
    EXPECT_EQ(second.substr(0, 17), "HTTP/1.1 200 OK\r\n") << second;
  }
}

TEST_F(Https, KeepAliveRequestsOnOneConnection) {
  auto s = start();
  pt::TlsClient client(s->port(), chain_->root.cert);
  ASSERT_TRUE(client.handshake());
  // Small and large answers alternate, so a short response also follows a long one on the same
  // session.
  for (const char* path : {"/", "/stream", "/", "/stream"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(client.write(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string response = client.read_response(5000);
    EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    if (std::string(path) == "/stream") {
      EXPECT_TRUE(pt::body_of(response) == stream_body());
    }
  }
  EXPECT_EQ(client_count(*s), 1u);
}

// A head whose body the host hands over only later still reaches the peer on its own, and the
// body follows it when it comes; the connection then serves the next request.
TEST_F(Https, HeadGoesOutBeforeALateBody) {
  auto s = start();
  g_late_id = 0;
  pt::TlsClient client(s->port(), chain_->root.cert);
  ASSERT_TRUE(client.handshake());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.write("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head = client.read_until("\r\n\r\n", 3000);
    ASSERT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << head;
    // The body is still in the test's hands at this point, so its text must not have arrived with
    // the head.
    EXPECT_EQ(head.find("late body"), std::string::npos);
    ASSERT_NE(g_late_id.load(), 0);
    // Taking the id with exchange(0) makes the next round depend on a newly published id rather
    // than a stale one.
    EXPECT_EQ(http_continue_write_buf(g_server, g_late_id.exchange(0), &g_late_body), 0);
    // Whatever was read past the blank line counts as body; the next line fetches just the missing
    // bytes, up to 9.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (rest.size() < g_late_body.len) rest += client.read_exact(g_late_body.len - rest.size(), 3000);
    EXPECT_EQ(rest, "late body");
  }
  ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.read_response(3000).substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// A large response grows the session's staging and output buffers and keeps the engine's record
// buffer; once the connection waits for its next request all are given back (the engine again
// releases its buffers whenever they are empty), so an idle connection stays small.
TEST_F(Https, BuffersShrinkWhenTheNextRequestIsAwaited) {
  auto s = start();
  pt::TlsClient client(s->port(), chain_->root.cert);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(pt::body_of(client.read_response(5000)) == stream_body());
  // Declared outside the polling lambda so that the values from its last pass are the ones checked
  // below.
  size_t plain = 0, out = 0;
  bool releasing = false;
  // The client can have the whole response before the server has finished its side of the write,
  // so the state is polled until the session is back to receiving.
  ASSERT_TRUE(pt::wait_until([&] {
    bool waiting = false;
    s->on_loop([&] {
      http_server* server = s->server();
      // The client list is circular: a head whose next points to itself is empty. Returning leaves
      // waiting false, and the poll tries again.
      if (server->clients.next == &server->clients) return;
      http_client* c = list_entry(server->clients.next, http_client, link);
      ssl_session* session = c->conn->session;
      waiting = session->owner == TLS_OP_RECV;
      plain = session->plain_buf.len;
      out = session->out_buf.len;
      // Session fields are read here on the loop thread and copied to locals, so the expectations
      // never touch the session itself.
      releasing = (SSL_get_mode(session->ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
    });
    return waiting;
  }));
  EXPECT_EQ(plain, 0u);
  EXPECT_EQ(out, 0u);
  EXPECT_TRUE(releasing);
}

TEST_F(Https, HandshakeFlightBeyondSixteenKilobytes) {
  SKIP_WITHOUT_LINUX_CLIENTS();
  pt::Chain big = pt::make_chain(3, 8000);
  auto s = start(make_server(big));
  ASSERT_NE(s->server(), nullptr);
  // This chain has its own root, so the curl helper, which passes the suite's CA file, can't be
  // used.
  std::string ca = pt::write_temp_file("big-ca.pem", big.root.cert);
  int st = -1;
  std::string out = pt::run_command(
      "curl -sS --max-time 15 --cacert " + ca + " -o /dev/null -w '%{http_code}' " + url(s->port(), "/") + " 2>&1",
      &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "200");
  pt::TlsClient client(s->port(), big.root.cert);
  ASSERT_TRUE(client.handshake(5000));
  // The leaf and its three intermediates; the root is not sent.
  EXPECT_EQ(client.peer_chain().size(), 4u);
}

TEST_F(Https, PlainHttpToTheTlsPort) {
  auto s = start();
  pt::RawClient raw(s->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(raw.wait_closed(3000));
  // The counts below are taken once, without waiting, so the closing line of the failed accept is
  // awaited first.
  ASSERT_TRUE(pt::log_wait("_on_accept_result, on_err"));
  EXPECT_EQ(pt::log_count_prefix("_after_work_ssl_accept, _openssl_is_fatal_error, ret=-1, err=1, msg="), 1);
  EXPECT_EQ(pt::log_count("_on_accept_result, fail, result=-1", 1), 1);
  EXPECT_EQ(client_count(*s), 0u);
  // The connection failed in the handshake, so the plain request never reached the host.
  EXPECT_EQ(g_requests.load(), 0);
}

TEST_F(Https, PeerClosingMidHandshake) {
  auto s = start();
  {
    pt::TlsClient client(s->port(), chain_->root.cert);
    // The result is ignored: the call can't complete without a server reply and is made to leave
    // the ClientHello in the write BIO, from which it is taken by hand.
    SSL_do_handshake(client.ssl());
    char hello[4096];
    int n = BIO_read(SSL_get_wbio(client.ssl()), hello, sizeof hello);
    // Ensures that half of the message is still several bytes, so the server really receives the
    // start of a handshake before the close.
    ASSERT_GT(n, 10);
    ASSERT_TRUE(client.send_raw(std::string(hello, static_cast<size_t>(n / 2))));
    client.close();
  }
  ASSERT_TRUE(pt::log_wait("_on_accept_result, on_err"));
  // -4095 is libuv's UV_EOF, reported because the peer closed while the server was waiting for the
  // other half.
  EXPECT_EQ(pt::log_count("_ssl_accept_recv_result fail, ret=-4095, end of file", 1), 1);
  EXPECT_EQ(pt::log_count("_on_accept_result, fail, result=5", 1), 1);
  EXPECT_EQ(client_count(*s), 0u);
}

TEST_F(Https, GarbageAfterTheHandshakeClosesTheConnection) {
  auto s = start();
  pt::TlsClient client(s->port(), chain_->root.cert);
  ASSERT_TRUE(client.handshake());
  // The client can finish its handshake before the server has registered the connection; waiting
  // here makes the later drop to zero meaningful.
  ASSERT_TRUE(pt::wait_until([&] { return client_count(*s) == 1u; }));
  // A well-formed record header, application data with length 0x0040 = 64, followed by 64 bytes
  // that fail decryption. The explicit 5 is needed because the header contains a zero byte that
  // would end a C string early.
  ASSERT_TRUE(client.send_raw(std::string("\x17\x03\x03\x00\x40", 5) + pattern(64)));
  EXPECT_TRUE(client.wait_closed(3000));
  EXPECT_EQ(pt::log_count_prefix("_after_work_ssl_read, _openssl_is_fatal_error, err=1, msg="), 1);
  EXPECT_TRUE(pt::wait_until([&] { return client_count(*s) == 0u; }));
  EXPECT_EQ(g_requests.load(), 0);
}

TEST_F(Https, SplitClientHelloAndSplitRequest) {
  auto s = start();
  pt::TlsClient client(s->port(), chain_->root.cert);
  // Handshake data and request are both sent in pieces, so the server has to keep partial input
  // across receives.
  ASSERT_TRUE(client.handshake(5000, 5));
  ASSERT_TRUE(client.write_split("GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3));
  std::string response = client.read_response(3000);
  EXPECT_EQ(response.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(Https, ManyHandshakesAtOnceLeaveTheLoopFree) {
  auto s = start();
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<pt::TlsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<pt::TlsClient>(s->port(), chain_->root.cert));
    ASSERT_TRUE(clients.back()->send_hello());
  }
  // The server's first steps (key exchange, signature) run on the thread pool meanwhile; a call
  // queued now runs on the loop before any of the handshakes can finish (each client holds its
  // last flight back).
  std::atomic<bool> ran{false};
  // The lambda captures nothing, so it can serve as a plain callback, and gets the flag through
  // its argument. The wait for ran below also keeps the flag alive until the call has happened.
  ASSERT_EQ(http_async_call(
                s->server(), [](void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }, &ran),
            0);
  for (auto& c : clients) ASSERT_TRUE(c->handshake(8000, 1, true));
  EXPECT_TRUE(pt::wait_until([&] { return ran.load(); }));
  // With the last client flights held back no accept has completed, and a connection is counted
  // only after its accept; flush then releases all 32.
  EXPECT_EQ(client_count(*s), 0u);
  for (auto& c : clients) ASSERT_TRUE(c->flush());
  EXPECT_TRUE(pt::wait_until([&] { return client_count(*s) == static_cast<uint32_t>(kClients); }, 8000));
  // All requests are written before any answer is read, so the server has many connections to
  // serve at the same time.
  for (auto& c : clients) ASSERT_TRUE(c->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto& c : clients) EXPECT_EQ(c->read_response(5000).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(g_requests.load(), kClients);
}

TEST_F(Https, StopWithConnectionsInEveryPhase) {
  // Connections mid-handshake, idle, and mid-response when the server stops: the run returns,
  // and nothing is leaked or used after it was freed.
  auto s = start();
  pt::TlsClient hello(s->port(), chain_->root.cert);
  ASSERT_TRUE(hello.send_hello());
  pt::TlsClient idle(s->port(), chain_->root.cert);
  ASSERT_TRUE(idle.handshake());
  pt::TlsClient busy(s->port(), chain_->root.cert);
  ASSERT_TRUE(busy.handshake());
  ASSERT_TRUE(busy.write("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads a little to be sure the response has begun, leaving most of the 4 MiB unread so that the
  // stop falls in the middle of it.
  busy.read_some(50, 1000);
  s->stop();
  EXPECT_TRUE(busy.wait_closed(3000));
  EXPECT_TRUE(idle.wait_closed(3000));
}

}  // namespace
