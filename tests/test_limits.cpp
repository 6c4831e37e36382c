// Server limits for slow and idle peers over the wire: the head, handshake, body and send
// time-outs, the connection cap and the head size cap, with short values.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/tls_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Heap bytes in use by the whole process (the server runs in it).
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
  // The C runtime's heap, walked block by block: what malloc has handed out and not taken back.
  size_t used = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK)
    if (entry._useflag == _USEDENTRY) used += entry._size;
  return used;
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::atomic<int32_t> last_id{0};
std::atomic<int> handled{0};
http_server* g_server = nullptr;

// What the handler does with a request: answer at once, read its body, or stream a big body.
// kHold takes the request and leaves it unanswered (its id goes to held_ids).
enum class Mode { kAnswer, kReadBody, kStream, kFile, kHold };
std::atomic<Mode> mode{Mode::kAnswer};
std::string g_file;

pt::Collected<int32_t> recv_ends;
pt::Collected<int32_t> held_ids;
pt::Collected<int> response_ends;

constexpr int64_t kStreamLength = 64ll << 20;
char stream_piece[65536];

int on_data(http_request*, uv_buf_t*) { return 0; }
int32_t on_body_end(http_request*, int32_t status) {
  recv_ends.add(status);
  return 0;
}
int on_end(http_request*, int result) {
  response_ends.add(result);
  return 0;
}
int on_ask(http_request* request) {
  uv_buf_t piece = uv_buf_init(stream_piece, sizeof stream_piece);
  http_continue_write_buf(g_server, request->id, &piece);
  return 0;
}

int handler(http_request* request) {
  last_id = request->id;
  ++handled;
  pt::set_keepalive(request, 5000);
  switch (mode.load()) {
    case Mode::kAnswer: http_response_status(g_server, request->id, 200, "OK", nullptr, on_end, nullptr); break;
    case Mode::kReadBody: http_start_recv_buf(g_server, request->id, on_data, on_body_end, nullptr); break;
    case Mode::kStream: {
      http_response* response = http_create_response(g_server, request->id);
      response->http_major = 1;
      response->http_minor = 1;
      response->status_code = 200;
      response->reason = "OK";
      response->content_length = kStreamLength;
      http_start_write_response(g_server, request->id, response, on_ask, on_end, nullptr);
      break;
    }
    case Mode::kFile: http_file_send_start(g_server, request->id, g_file.c_str(), on_end, nullptr); break;
    case Mode::kHold: held_ids.add(request->id); break;
  }
  return 0;
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    last_id = 0;
    handled = 0;
    mode = Mode::kAnswer;
    recv_ends.clear();
    response_ends.clear();
    held_ids.clear();
  }
  void TearDown() override {
    server_.reset();
    g_server = nullptr;
  }
  void start(http_server* server = nullptr) {
    server_ = server ? std::make_unique<pt::LoopServer>(server, handler)
                     : std::make_unique<pt::LoopServer>(handler);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  // The same over TLS, with a leaf certificate for localhost.
  void start_tls() {
    pt::Pem root = pt::make_root("limits root");
    pt::Pem leaf = pt::make_cert(root, "localhost", false);
    http_server* server = pt::https_loopback_server(leaf.cert, leaf.key);
    ASSERT_NE(server, nullptr);
    start(server);
  }
  // Sets a server limit; later connections get it.
  void limit(int32_t option, uint32_t value) { ASSERT_EQ(server_->set_server_option(option, value), 0); }
  uint32_t client_count() { return server_->client_count(); }
  std::unique_ptr<pt::LoopServer> server_;
};

const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// ---- head time-out ---------------------------------------------------------------------------

struct HeadCase {
  const char* name;
  std::string sent;  // bytes the client sends, then nothing more
  int answers;       // complete requests among them
};

TEST_F(Limits, HeadTimeOutClosesSilentPartialAndIdleConnections) {
  start();
  pt::RawClient before(server_->port());  // accepted before the limit: never ended by it
  ASSERT_TRUE(before.connected());
  ASSERT_TRUE(pt::wait_until([&] { return client_count() == 1; }));
  limit(HTTP_OPT_HEAD_TIMEOUT_MS, 300);
  const HeadCase cases[] = {
      {"silent connect", "", 0},
      {"partial head", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaa", 0},
      {"kept alive, nothing after the response", kGet, 1},
      {"kept alive, next head unfinished", std::string(kGet) + "GET / HTTP/1.1\r\n", 1},
  };
  for (const HeadCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    pt::log_capture_start();
    handled = 0;
    pt::RawClient c(server_->port());
    ASSERT_TRUE(c.connected());
    if (!hc.sent.empty()) {
      ASSERT_TRUE(c.send(hc.sent));
    }
    for (int i = 0; i < hc.answers; ++i) EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
    std::string seen;
    EXPECT_TRUE(c.wait_closed(3000, &seen));
    EXPECT_EQ(seen, "");  // a head in progress gets nothing
    EXPECT_EQ(handled.load(), hc.answers);
    EXPECT_TRUE(pt::log_wait("request head time-out, close client"));
  }
  // A head that keeps coming in small pieces is still bounded as a whole.
  {
    pt::RawClient c(server_->port());
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      closed = !c.send("X-A: b\r\n") || c.wait_closed(50);
    }
    EXPECT_TRUE(closed || c.wait_closed(1000));
    EXPECT_EQ(handled.load(), 1);
  }
  EXPECT_TRUE(before.send(kGet));
  EXPECT_EQ(pt::status_line(before.read_response()), "HTTP/1.1 200 OK");
}

TEST_F(Limits, HeadTimeOutLeavesPromptRequestsAlone) {
  start();
  limit(HTTP_OPT_HEAD_TIMEOUT_MS, 600);
  pt::RawClient c(server_->port());
  // Four requests on one connection, each well inside the limit measured from the response
  // before it, although together they take longer than the limit.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.send(kGet));
    EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(c.wait_closed(3000));
}

// ---- TLS handshake and the head after it ------------------------------------------------------

TEST_F(Limits, HandshakeAndHeadTimeOutsOverTls) {
  ASSERT_NO_FATAL_FAILURE(start_tls());
  limit(HTTP_OPT_HANDSHAKE_TIMEOUT_MS, 300);
  limit(HTTP_OPT_HEAD_TIMEOUT_MS, 300);
  {
    SCOPED_TRACE("no ClientHello");
    pt::RawClient c(server_->port());
    EXPECT_TRUE(c.wait_closed(3000));
    EXPECT_TRUE(pt::log_wait("handshake time-out, close client"));
    EXPECT_EQ(client_count(), 0u);
  }
  {
    SCOPED_TRACE("ClientHello, then nothing");
    pt::TlsClient c(server_->port());
    ASSERT_TRUE(c.send_hello());
    EXPECT_TRUE(c.wait_closed(3000));
  }
  {
    SCOPED_TRACE("finished handshake, no request");
    pt::log_capture_start();
    pt::TlsClient c(server_->port());
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.wait_closed(3000));
    EXPECT_TRUE(pt::log_wait("request head time-out, close client"));
    EXPECT_EQ(pt::log_count("handshake time-out, close client"), 0);
  }
  {
    SCOPED_TRACE("a prompt request is served");
    pt::TlsClient c(server_->port());
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.write(kGet));
    EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
  }
}

// ---- body time-out -----------------------------------------------------------------------------

TEST_F(Limits, BodyTimeOutTellsTheReadingHostOnceAndCloses) {
  start();
  limit(HTTP_OPT_BODY_TIMEOUT_MS, 400);
  mode = Mode::kReadBody;
  pt::RawClient c(server_->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  ASSERT_TRUE(pt::wait_until([] { return handled.load() == 1; }));
  // Body bytes that keep coming within the limit keep the body alive past it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(c.send("0123456789"));
  }
  EXPECT_EQ(recv_ends.size(), 0u);
  EXPECT_TRUE(c.wait_closed(3000));
  ASSERT_TRUE(recv_ends.wait_size(1));
  EXPECT_EQ(recv_ends.at(0), 0);  // as for a peer that vanished mid-body
  EXPECT_TRUE(pt::log_wait("request body time-out, close client"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recv_ends.size(), 1u);

  // A body that arrives in full is not cut.
  recv_ends.clear();
  pt::RawClient d(server_->port());
  ASSERT_TRUE(d.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(recv_ends.wait_size(1));
  EXPECT_EQ(recv_ends.at(0), 0);
  std::string seen;
  EXPECT_FALSE(d.wait_closed(600, &seen));  // the host still owes its answer: nothing ends it
}

// ---- send time-out -----------------------------------------------------------------------------

// A client that reads nothing into a small receive buffer: the server's writes stop moving.
class StalledReader {
 public:
  explicit StalledReader(uint16_t port) {
    fd_ = pt::net_socket();
    int small = 4096;
    pt::net_setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~StalledReader() { pt::net_close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), static_cast<int>(s.size()), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(Limits, SendTimeOutEndsStalledStreamAndFileWithOne) {
  g_file = pt::write_temp_file("limits-big.bin", std::string(16u << 20, 'f'));
  start();
  limit(HTTP_OPT_SEND_TIMEOUT_MS, 500);
  for (Mode m : {Mode::kStream, Mode::kFile}) {
    SCOPED_TRACE(m == Mode::kStream ? "stream" : "file");
    pt::log_capture_start();
    response_ends.clear();
    mode = m;
    StalledReader c(server_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(kGet));
    ASSERT_TRUE(response_ends.wait_size(1, 5000));
    EXPECT_EQ(response_ends.at(0), 1);
    EXPECT_TRUE(pt::log_wait("send time-out, no progress for 500 ms, close client"));
    EXPECT_TRUE(pt::wait_until([&] { return client_count() == 0; }));
  }
  // A reader that keeps reading is never cut, however long the whole response takes.
  mode = Mode::kFile;
  response_ends.clear();
  pt::RawClient r(server_->port());
  ASSERT_TRUE(r.send(kGet));
  EXPECT_EQ(pt::body_of(r.read_response(10000)).size(), 16u << 20);
  ASSERT_TRUE(response_ends.wait_size(1));
  EXPECT_EQ(response_ends.at(0), 0);
}

// ---- memory of slow readers ------------------------------------------------------------------

// Readers of a large file that stop reading: what the server keeps for each while its writes
// wait.  Two chunk buffers of 64 KiB (and over TLS the plaintext stage and the engine's output)
// would be well above these bounds.
TEST_F(Limits, StalledFileReadersKeepOneChunk) {
  g_file = pt::write_temp_file("limits-slow.bin", std::string(16u << 20, 's'));
  mode = Mode::kFile;
  const size_t kReaders = 16;
  {
    SCOPED_TRACE("http");
    start();
    size_t before = heap_in_use();
    std::vector<std::unique_ptr<StalledReader>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<StalledReader>(server_->port()));
      ASSERT_TRUE(readers.back()->send(kGet));
    }
    ASSERT_TRUE(pt::wait_until([] { return handled.load() == static_cast<int>(kReaders); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    size_t per = (heap_in_use() - before) / kReaders;
    EXPECT_LT(per, 100u * 1024) << per;
    readers.clear();
    server_.reset();
  }
  {
    SCOPED_TRACE("https");
    handled = 0;
    ASSERT_NO_FATAL_FAILURE(start_tls());
    std::vector<std::unique_ptr<pt::TlsClient>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<pt::TlsClient>(server_->port()));
      ASSERT_TRUE(readers.back()->handshake());
    }
    size_t before = heap_in_use();
    for (auto& r : readers) ASSERT_TRUE(r->write(kGet));
    ASSERT_TRUE(pt::wait_until([] { return handled.load() == static_cast<int>(kReaders); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    size_t per = (heap_in_use() - before) / kReaders;
    EXPECT_LT(per, 200u * 1024) << per;
  }
}

// ---- connection cap ----------------------------------------------------------------------------

// The cap's log lines so far, added up: {lines, refused, evicted}.
struct CapReport {
  int lines = 0;
  unsigned refused = 0;
  unsigned evicted = 0;
};
CapReport cap_report(unsigned cap) {
  CapReport r;
  for (const pt::LogLine& line : pt::log_lines()) {
    unsigned c = 0, refused = 0, evicted = 0;
    if (sscanf(line.text.c_str(), "client cap %u: %u refused, %u evicted in the last second", &c, &refused,
               &evicted) != 3 ||
        c != cap)
      continue;
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(line.text, "client cap " + std::to_string(cap) + ": " + std::to_string(refused) + " refused, " +
                             std::to_string(evicted) + " evicted in the last second");
    ++r.lines;
    r.refused += refused;
    r.evicted += evicted;
  }
  return r;
}

// Served on a connection that stays open afterwards.
void expect_served(pt::RawClient& c) {
  ASSERT_TRUE(c.send(kGet));
  EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
}

void expect_closed_silently(pt::RawClient& c) {
  std::string seen;
  EXPECT_TRUE(c.wait_closed(3000, &seen));
  EXPECT_EQ(seen, "");
}

// At the cap a newcomer takes the place of the connection that has waited longest without a
// request in progress: silent since its accept, idle since its last response, in any mix; a
// connection whose request the host holds keeps its place, and only when every place is such is
// the newcomer closed.
TEST_F(Limits, ConnectionCapMakesRoomFromTheLongestIdle) {
  start();
  limit(HTTP_OPT_MAX_CLIENTS, 3);
  pt::RawClient silent(server_->port());
  ASSERT_TRUE(pt::wait_until([&] { return client_count() == 1; }));
  pt::RawClient idle(server_->port());
  expect_served(idle);  // idle from here, later than the silent one
  mode = Mode::kHold;
  pt::RawClient busy(server_->port());
  ASSERT_TRUE(busy.send(kGet));
  ASSERT_TRUE(held_ids.wait_size(1));
  EXPECT_EQ(client_count(), 3u);

  mode = Mode::kAnswer;
  pt::RawClient a(server_->port());
  expect_closed_silently(silent);
  expect_served(a);
  pt::RawClient b(server_->port());
  expect_closed_silently(idle);
  expect_served(b);
  EXPECT_EQ(client_count(), 3u);

  // Every place holds a request the host has not answered: the newcomer goes.
  mode = Mode::kHold;
  ASSERT_TRUE(a.send(kGet));
  ASSERT_TRUE(held_ids.wait_size(2));
  ASSERT_TRUE(b.send(kGet));
  ASSERT_TRUE(held_ids.wait_size(3));
  for (int i = 0; i < 2; ++i) {
    pt::RawClient over(server_->port());
    expect_closed_silently(over);
  }
  EXPECT_EQ(client_count(), 3u);
  ASSERT_TRUE(pt::wait_until([] { return cap_report(3).refused == 2; }));
  CapReport report = cap_report(3);
  EXPECT_EQ(report.evicted, 2u);
  EXPECT_EQ(report.refused, 2u);
  // The first one was told at once, by itself.
  EXPECT_TRUE(pt::log_count("client cap 3: 0 refused, 1 evicted in the last second", 1) >= 1);

  // The held requests are answered on their connections, none of which was cut.
  // One after the other, so that they become idle in this order.
  std::vector<int32_t> ids = held_ids.copy();
  pt::RawClient* held[] = {&busy, &a, &b};
  for (size_t i = 0; i < 3; ++i) {
    server_->on_loop([&] { http_response_status(g_server, ids[i], 200, "OK", nullptr, nullptr, nullptr); });
    EXPECT_EQ(pt::status_line(held[i]->read_response()), "HTTP/1.1 200 OK");
  }
  // Answered, they are idle again: the next newcomer takes the one that became idle first.
  mode = Mode::kAnswer;
  pt::RawClient next(server_->port());
  expect_served(next);
  expect_closed_silently(busy);
}

// A flood at the cap is reported in one line per second at most, and nothing is left uncounted.
TEST_F(Limits, ConnectionCapReportsAFloodInFewLines) {
  start();
  limit(HTTP_OPT_MAX_CLIENTS, 1);
  mode = Mode::kHold;
  pt::RawClient busy(server_->port());
  ASSERT_TRUE(busy.send(kGet));
  ASSERT_TRUE(held_ids.wait_size(1));
  constexpr unsigned kFlood = 40;
  for (unsigned i = 0; i < kFlood; ++i) {
    pt::RawClient over(server_->port());
    expect_closed_silently(over);
  }
  ASSERT_TRUE(pt::wait_until([] { return cap_report(1).refused == kFlood; }));
  CapReport report = cap_report(1);
  EXPECT_LT(report.lines, static_cast<int>(kFlood));
  EXPECT_EQ(report.evicted, 0u);
  EXPECT_EQ(pt::log_count("client limit 1 reached, connection closed"), 0);
}

// A connection in its TLS handshake counts against the cap and waits without a request in
// progress: a newcomer takes its place.
TEST_F(Limits, ConnectionCapCountsAndEvictsHandshakesInProgress) {
  ASSERT_NO_FATAL_FAILURE(start_tls());
  limit(HTTP_OPT_MAX_CLIENTS, 1);
  pt::RawClient silent(server_->port());  // in its handshake, not listed yet
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client_count(), 0u);
  pt::TlsClient next(server_->port());
  EXPECT_TRUE(next.handshake(2000));
  expect_closed_silently(silent);
  EXPECT_TRUE(pt::log_wait("client cap 1: 0 refused, 1 evicted in the last second"));
}

// ---- head size cap -----------------------------------------------------------------------------

TEST_F(Limits, HeadSizeCapBelowTheParsersOwn) {
  start();
  limit(HTTP_OPT_MAX_HEAD_BYTES, 1024);
  struct SizeCase {
    const char* name;
    std::string sent;
    bool served;
  };
  std::string filler = "X-Fill: " + std::string(1200, 'a') + "\r\n";
  const SizeCase cases[] = {
      {"short head", "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(800, 'a') + "\r\n\r\n", true},
      {"unfinished head past the cap", "GET / HTTP/1.1\r\nHost: x\r\n" + filler, false},
      {"complete head past the cap", "GET / HTTP/1.1\r\nHost: x\r\n" + filler + "\r\n", false},
  };
  for (const SizeCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    pt::log_capture_start();
    handled = 0;
    pt::RawClient c(server_->port());
    ASSERT_TRUE(c.send(sc.sent));
    if (sc.served) {
      EXPECT_EQ(pt::status_line(c.read_response()), "HTTP/1.1 200 OK");
    } else {
      std::string seen;
      EXPECT_TRUE(c.wait_closed(3000, &seen));
      EXPECT_EQ(seen, "");
      EXPECT_EQ(handled.load(), 0);
      EXPECT_TRUE(pt::log_wait("request head longer than 1024 bytes"));
    }
  }
}

}  // namespace
