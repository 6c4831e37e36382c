// The TLS transport (ssl_accept, ssl_recv, https_send) on a loop of the test's own, against an
// in-test TLS client that controls how its bytes reach the wire.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/tls_client.h"
#include "platform/platform_net.h"
#include "transport/tcp_conn.h"
#include "transport/tls_ctx.h"
#include "transport/tls_engine.h"
#include "transport/tls_session.h"
#include "transport/transport.h"

namespace {

int32_t len_of(const std::string& s) { return static_cast<int32_t>(s.size()); }

struct Event {
  std::string kind;  // "accept", "recv", "send"
  int32_t result = 0;
  std::string data;
};

// A loop on its own thread that accepts one connection at a time and drives the TLS transport
// on it the way the HTTP layer does: accept, then (by default) a receive into a 16384-byte buffer.
class Rig {
 public:
  explicit Rig(SSL_CTX* ctx) : ctx_(ctx) {
    uv_loop_init(&loop_);
    uv_tcp_init(&loop_, &listener_);
    listener_.data = this;
    port_ = pt::listen_on_test_ports(&listener_, 64, _on_conn);
    uv_async_init(&loop_, &commands_, _on_commands);
    commands_.data = this;
    thread_ = std::thread([this] {
      // As http_server_run does: a write to a peer that has gone must fail, not end the process.
      platform_sigpipe_state pipe_state;
      platform_sigpipe_block(&pipe_state);
      uv_run(&loop_, UV_RUN_DEFAULT);
    });
  }

  ~Rig() {
    on_loop([this] {
      if (conn_) tcp_conn_free(conn_);
      conn_ = nullptr;
      uv_close(reinterpret_cast<uv_handle_t*>(&listener_), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&commands_), nullptr);
    });
    thread_.join();
    // Every handle closed and every pool step finished: nothing of the connections is left.
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }

  // What the rig does with each accepted connection (on the loop thread).
  bool with_session = true;
  std::function<void(tcp_conn*)> after_accept = [this](tcp_conn*) { recv(); };

  // Runs fn on the loop thread and waits for it.
  void on_loop(const std::function<void()>& fn) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back([&] {
        fn();
        std::lock_guard<std::mutex> l(mutex_);
        done = true;
        cv_.notify_all();
      });
    }
    uv_async_send(&commands_);
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done; });
  }

  // Loop thread: start a receive / a send on the current connection; returns the immediate code.
  int32_t recv(uint32_t size = 16384) {
    recv_buf_.assign(size, '\0');
    return ssl_recv(conn_, recv_buf_.data(), size, this, _on_recv);
  }
  int32_t send(const std::string& data) {
    sent_.push_back(data);
    return https_send(conn_, &sent_.back()[0], static_cast<uint32_t>(data.size()), this, _on_send);
  }
  tcp_conn* conn() const { return conn_; }
  // Loop thread: handles on the loop, closing ones included.
  int handle_count() {
    int n = 0;
    uv_walk(
        &loop_, [](uv_handle_t*, void* arg) { ++*static_cast<int*>(arg); }, &n);
    return n;
  }
  void free_conn() {
    tcp_conn_free(conn_);
    conn_ = nullptr;
  }
  // A receive without a buffer of its own: the transport borrows one from `pool` when it has
  // plaintext for it.
  int32_t recv_pooled(buf_pool* pool) {
    conn_->recv_pool = pool;
    return ssl_recv(conn_, nullptr, 16384, this, _on_recv);
  }
  // Releases the connection from the check phase of the first loop turn in which `when` holds:
  // right after the turn's reads, before the completions they queued have run.
  void free_conn_when(std::function<bool(tcp_conn*)> when) {
    free_when_ = std::move(when);
    uv_check_init(&loop_, &free_check_);
    free_check_.data = this;
    uv_check_start(&free_check_, [](uv_check_t* handle) {
      Rig* self = static_cast<Rig*>(handle->data);
      if (!self->conn_ || !self->free_when_(self->conn_)) return;
      self->free_conn();
      uv_check_stop(handle);
      uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
    });
  }
  // What the HTTP layer does right after a release: its send data goes (file chunks, heads and
  // host pieces are released with the request).
  void drop_sent() {
    for (std::string& s : sent_) std::string().swap(s);
  }

  // Test thread.
  int32_t recv_now(uint32_t size = 16384) {
    int32_t r = -1;
    on_loop([&] { r = recv(size); });
    return r;
  }
  int32_t send_now(const std::string& data) {
    int32_t r = -1;
    on_loop([&] { r = send(data); });
    return r;
  }
  // Waits for the n-th (from 0) event of the kind.
  bool wait(const std::string& kind, Event* out, size_t nth = 0, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(kind) > nth; });
    if (!ok) return false;
    size_t seen = 0;
    for (const Event& e : events_) {
      if (e.kind == kind && seen++ == nth) {
        if (out) *out = e;
        break;
      }
    }
    return true;
  }
  size_t count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(kind);
  }
  bool accepted() { return wait("accept_started", nullptr); }

 private:
  size_t count_locked(const std::string& kind) const {
    size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind;
    return n;
  }
  void record(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  static void _on_commands(uv_async_t* handle) {
    Rig* self = static_cast<Rig*>(handle->data);
    std::deque<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      run.swap(self->queue_);
    }
    for (auto& fn : run) fn();
  }

  static void _on_conn(uv_stream_t* listener, int status) {
    Rig* self = static_cast<Rig*>(listener->data);
    if (status != 0) return;
    uv_tcp_t* handle = zalloc<uv_tcp_t>();
    uv_tcp_init(listener->loop, handle);
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(handle)) != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { free(h); });
      return;
    }
    if (self->conn_) self->free_conn();  // one connection at a time
    // As a server does: the table's copy carries the context, and its set-up makes the session.
    transport_ops* ops = &self->ops_;
    *ops = tls_transport;
    ops->shared = self->ctx_;
    if (!self->with_session) ops->setup = nullptr;
    tcp_conn* conn = tcp_conn_new(ops);
    conn->stream = handle;
    conn->write_req.data = conn;
    self->conn_ = conn;
    int32_t r = ssl_accept(conn, self, _on_accept);
    self->record(Event{"accept_started", r, ""});
  }

  static void _on_accept(tcp_conn* conn, int32_t result, void* ctx) {
    Rig* self = static_cast<Rig*>(ctx);
    self->record(Event{"accept", result, ""});
    if (result == 0 && self->after_accept) self->after_accept(conn);
  }
  static void _on_recv(tcp_conn*, int32_t result, char* buf, int32_t nread, void* ctx) {
    Rig* self = static_cast<Rig*>(ctx);
    self->record(Event{"recv", result, std::string(buf, static_cast<size_t>(nread > 0 ? nread : 0))});
  }
  static void _on_send(tcp_conn*, int32_t result, char* data, uint32_t len, void* ctx) {
    Rig* self = static_cast<Rig*>(ctx);
    self->record(Event{"send", result, std::string(data, len)});
  }

  SSL_CTX* ctx_;
  transport_ops ops_{};  // the context stays the rig's: ops_.shared_free is never called
  uv_loop_t loop_;
  uv_tcp_t listener_;
  uv_async_t commands_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<Event> events_;
  tcp_conn* conn_ = nullptr;
  std::vector<char> recv_buf_;
  std::function<bool(tcp_conn*)> free_when_;
  uv_check_t free_check_;
  std::deque<std::string> sent_;
};

class TlsTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chain_ = new pt::Chain(pt::make_chain(1)); }
  static void TearDownTestSuite() { delete chain_; }
  void SetUp() override { pt::log_capture_start(); }

  static SSL_CTX* leaf_ctx() {
    const pt::Pem& leaf = chain_->leaf;
    std::vector<std::string> wire = chain_->wire();
    std::vector<cert_pem> entries;
    for (const std::string& s : wire) entries.push_back(cert_pem{s.data(), len_of(s)});
    return create_ssl_ctx_cert_chain(entries.data(), static_cast<int32_t>(entries.size()), leaf.key.data(),
                                     len_of(leaf.key));
  }
  static const std::string& ca() { return chain_->root.cert; }

  static pt::Chain* chain_;
};
pt::Chain* TlsTransport::chain_ = nullptr;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

TEST_F(TlsTransport, HandshakeReceiveAndSendForEachVersion) {
  for (int version : {0, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Rig rig(leaf_ctx());
    pt::TlsClient client(rig.port(), ca(), version);
    // Under TLS 1.2 the server's Finished is left pending by the handshake; the first receive
    // writes it, or the client would wait for it forever.
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.verified());
    Event accept;
    ASSERT_TRUE(rig.wait("accept", &accept));
    EXPECT_EQ(accept.result, 0);

    ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    Event recv;
    ASSERT_TRUE(rig.wait("recv", &recv));
    EXPECT_EQ(recv.result, 0);
    EXPECT_EQ(recv.data, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");

    ASSERT_EQ(rig.send_now("HTTP/1.1 200 OK\r\n\r\n"), 0);
    Event send;
    ASSERT_TRUE(rig.wait("send", &send));
    EXPECT_EQ(send.result, 0);
    EXPECT_EQ(send.data, "HTTP/1.1 200 OK\r\n\r\n");  // the caller's data and length handed back
    EXPECT_EQ(client.read_exact(19), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(rig.count("accept"), 1u);
    EXPECT_EQ(rig.count("send"), 1u);
  }
}

TEST_F(TlsTransport, SendRightAfterTheHandshakeCarriesItsEnd) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Rig rig(leaf_ctx());
    rig.after_accept = [&rig](tcp_conn*) { rig.send("first words"); };
    pt::TlsClient client(rig.port(), ca(), version);
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.read_exact(11), "first words");
    Event send;
    ASSERT_TRUE(rig.wait("send", &send));
    EXPECT_EQ(send.result, 0);
  }
}

TEST_F(TlsTransport, LargeSendsArriveWhole) {
  Rig rig(leaf_ctx());
  rig.after_accept = nullptr;
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.wait("accept", nullptr));
  size_t nth = 0;
  for (size_t size : {size_t{1}, size_t{16384}, size_t{65536}, size_t{65536 * 4 + 7}}) {
    SCOPED_TRACE(size);
    std::string data = pattern(size);
    ASSERT_EQ(rig.send_now(data), 0);
    std::string got = client.read_exact(size, 5000);
    Event send;
    ASSERT_TRUE(rig.wait("send", &send, nth++));
    EXPECT_EQ(send.result, 0);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == data);
  }
}

TEST_F(TlsTransport, RecordsAndSegmentsDoNotLineUp) {
  Rig rig(leaf_ctx());
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake());

  // Two records in one segment: two receives, the second without new socket input.
  ASSERT_TRUE(client.write_records({"first record", "second record"}));
  Event e;
  ASSERT_TRUE(rig.wait("recv", &e, 0));
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.data, "first record");
  ASSERT_EQ(rig.recv_now(), 0);
  ASSERT_TRUE(rig.wait("recv", &e, 1));
  EXPECT_EQ(e.data, "second record");

  // One record over three segments: one receive with the whole plaintext.
  ASSERT_EQ(rig.recv_now(), 0);
  std::string split = pattern(3000);
  ASSERT_TRUE(client.write_split(split, 3));
  ASSERT_TRUE(rig.wait("recv", &e, 2));
  EXPECT_EQ(e.result, 0);
  EXPECT_TRUE(e.data == split);

  // A buffer smaller than the record: the rest comes with the following receives.
  ASSERT_EQ(rig.recv_now(5), 0);
  ASSERT_TRUE(client.write("abcdefghij"));
  ASSERT_TRUE(rig.wait("recv", &e, 3));
  EXPECT_EQ(e.data, "abcde");
  ASSERT_EQ(rig.recv_now(5), 0);
  ASSERT_TRUE(rig.wait("recv", &e, 4));
  EXPECT_EQ(e.data, "fghij");
}

TEST_F(TlsTransport, HowAReceiveEnds) {
  struct Case {
    const char* what;
    std::function<void(pt::TlsClient&)> peer;
    int32_t result;
    std::string message;  // prefix of the level 1 line
    int version;          // TLS 1.2 where the server must have sent nothing the client left unread
  } cases[] = {
      {"closure alert", [](pt::TlsClient& c) { c.close_notify(); }, 6,
       "_after_work_ssl_read, _openssl_is_fatal_error, err=6, msg=", 0},
      // Unread session tickets would turn the close into a reset.
      {"TCP close without alert", [](pt::TlsClient& c) { c.close(); }, 5,
       "_on_recv_recv_result, fail, nread=-4095, err=EOF", TLS1_2_VERSION},
      {"garbage record", [](pt::TlsClient& c) { c.send_raw(std::string("\x17\x03\x03\x00\x20", 5) + pattern(32)); },
       6, "_after_work_ssl_read, _openssl_is_fatal_error, err=1, msg=", 0},
      {"not a record at all", [](pt::TlsClient& c) { c.send_raw("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); }, 6,
       "_after_work_ssl_read, _openssl_is_fatal_error, err=1, msg=", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::log_capture_start();
    Rig rig(leaf_ctx());
    pt::TlsClient client(rig.port(), ca(), c.version);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(rig.wait("accept", nullptr));
    c.peer(client);
    Event e;
    ASSERT_TRUE(rig.wait("recv", &e));
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.data, "");
    EXPECT_EQ(pt::log_count_prefix(c.message), 1);
    EXPECT_EQ(rig.count("recv"), 1u);
  }
}

TEST_F(TlsTransport, HowAHandshakeFails) {
  struct Case {
    const char* what;
    std::function<void(pt::TlsClient&)> peer;
    bool negative;  // a negative result (else `result`)
    int32_t result;
    std::string message;
  } cases[] = {
      {"plain HTTP", [](pt::TlsClient& c) { c.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }, true, 0,
       "_after_work_ssl_accept, _openssl_is_fatal_error, ret=-1, err=1, msg="},
      {"close after half a hello",
       [](pt::TlsClient& c) {
         SSL_do_handshake(c.ssl());
         char buf[4096];
         int n = BIO_read(SSL_get_wbio(c.ssl()), buf, sizeof buf);
         c.send_raw(std::string(buf, static_cast<size_t>(n / 2)));
         c.close();
       },
       false, 5, "_ssl_accept_recv_result fail, ret=-4095, end of file"},
      {"reset at once", [](pt::TlsClient& c) { c.reset(); }, false, 5, "_ssl_accept_recv_result fail, ret="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::log_capture_start();
    Rig rig(leaf_ctx());
    pt::TlsClient client(rig.port(), ca());
    ASSERT_TRUE(rig.accepted());
    c.peer(client);
    Event e;
    ASSERT_TRUE(rig.wait("accept", &e));
    if (c.negative) {
      EXPECT_LT(e.result, 0);
    } else {
      EXPECT_EQ(e.result, c.result);
    }
    EXPECT_EQ(pt::log_count_prefix(c.message), 1);
    EXPECT_EQ(rig.count("accept"), 1u);
    EXPECT_EQ(rig.count("recv"), 0u);
  }
}

TEST_F(TlsTransport, ClientHelloInSeveralSegments) {
  Rig rig(leaf_ctx());
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake(5000, 4));
  Event e;
  ASSERT_TRUE(rig.wait("accept", &e));
  EXPECT_EQ(e.result, 0);
  ASSERT_TRUE(client.write("ping"));
  ASSERT_TRUE(rig.wait("recv", &e));
  EXPECT_EQ(e.data, "ping");
}

TEST_F(TlsTransport, HandshakeFlightBeyondOneWrite) {
  // Big certificates: the server's first flight is several 16384-byte writes, all of which must
  // go out before the server waits for the client again.
  pt::Chain big = pt::make_chain(3, 8000);
  std::vector<std::string> wire = big.wire();
  size_t total = 0;
  std::vector<cert_pem> entries;
  for (const std::string& s : wire) {
    entries.push_back(cert_pem{s.data(), len_of(s)});
    total += s.size();
  }
  ASSERT_GT(total * 3 / 4, 2u * 16384u);  // DER is three quarters of the PEM text
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Rig rig(create_ssl_ctx_cert_chain(entries.data(), static_cast<int32_t>(entries.size()), big.leaf.key.data(),
                                      len_of(big.leaf.key)));
    pt::TlsClient client(rig.port(), big.root.cert, version);
    ASSERT_TRUE(client.handshake(5000));
    EXPECT_TRUE(client.verified());
    EXPECT_EQ(client.peer_chain(),
              (std::vector<std::string>{"localhost", "portico test intermediate 0", "portico test intermediate 1",
                                        "portico test intermediate 2"}));
    Event e;
    ASSERT_TRUE(rig.wait("accept", &e));
    EXPECT_EQ(e.result, 0);
  }
}

// Body mode: a receive stays outstanding while the response is written, and the client sends
// nothing until it has the response.
TEST_F(TlsTransport, SendGoesOutWhileAReceiveWaitsForInput) {
  Rig rig(leaf_ctx());
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write("request"));
  Event e;
  ASSERT_TRUE(rig.wait("recv", &e, 0));
  ASSERT_EQ(rig.recv_now(), 0);  // waits for input the client will not send yet

  std::string body = pattern(100000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig.send_now(body), 0);
    std::string got = client.read_exact(body.size(), 5000);
    ASSERT_TRUE(rig.wait("send", &e, static_cast<size_t>(i)));
    EXPECT_EQ(e.result, 0);
    EXPECT_TRUE(got == body);
  }
  EXPECT_EQ(rig.count("recv"), 1u);

  // The receive is still there and gets what the client sends next.
  ASSERT_TRUE(client.write("next request"));
  ASSERT_TRUE(rig.wait("recv", &e, 1));
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.data, "next request");
}

TEST_F(TlsTransport, ReceiveAndSendStartedTogether) {
  for (bool send_first : {false, true}) {
    SCOPED_TRACE(send_first);
    Rig rig(leaf_ctx());
    rig.after_accept = nullptr;
    pt::TlsClient client(rig.port(), ca());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(rig.wait("accept", nullptr));
    std::string body = pattern(70000);
    int32_t r1 = -1, r2 = -1;
    // Both in one turn of the loop: the send waits for the receive's engine step if that came
    // first, and the receive's wait for input gives way to it.
    rig.on_loop([&] {
      r1 = send_first ? rig.send(body) : rig.recv();
      r2 = send_first ? rig.recv() : rig.send(body);
    });
    ASSERT_EQ(r1, 0);
    ASSERT_EQ(r2, 0);
    std::string got = client.read_exact(body.size(), 5000);
    Event e;
    ASSERT_TRUE(rig.wait("send", &e));
    EXPECT_EQ(e.result, 0);
    EXPECT_TRUE(got == body);
    ASSERT_TRUE(client.write("late"));
    ASSERT_TRUE(rig.wait("recv", &e));
    EXPECT_EQ(e.data, "late");
  }
}

TEST_F(TlsTransport, ManyOperationsLeaveNoHandlesBehind) {
  Rig rig(leaf_ctx());
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.wait("accept", nullptr));
  for (size_t i = 0; i < 100; ++i) {
    std::string text = "message " + std::to_string(i);
    ASSERT_TRUE(client.write(text));
    Event e;
    ASSERT_TRUE(rig.wait("recv", &e, i));
    ASSERT_EQ(e.data, text);
    ASSERT_EQ(rig.send_now("answer " + text), 0);
    ASSERT_EQ(client.read_exact(7 + text.size()), "answer " + text);
    ASSERT_TRUE(rig.wait("send", nullptr, i));
    ASSERT_EQ(rig.recv_now(), 0);
  }
  rig.on_loop([] {});  // close callbacks of the last turn have run
  int handles = 0;
  rig.on_loop([&] { handles = rig.handle_count(); });
  EXPECT_EQ(handles, 3);  // the listener, the rig's command handle, the connection
}

TEST_F(TlsTransport, ArgumentsAreChecked) {
  Rig rig(leaf_ctx());
  rig.on_loop([&] { rig.with_session = false; });
  pt::TlsClient bare(rig.port());
  Event e;
  ASSERT_TRUE(rig.wait("accept_started", &e));
  EXPECT_EQ(e.result, 3);
  EXPECT_EQ(pt::log_count("ssl_accept, invalid args.", 1), 1);

  rig.on_loop([&] { rig.with_session = true; });
  pt::TlsClient client(rig.port(), ca());
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(rig.wait("accept", &e));
  ASSERT_EQ(e.result, 0);
  pt::log_capture_start();
  rig.on_loop([&] {
    char buf[8];
    tcp_conn* conn = rig.conn();
    EXPECT_EQ(ssl_accept(conn, nullptr, nullptr), 3);
    EXPECT_EQ(ssl_accept(nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(ssl_recv(nullptr, buf, 8, nullptr, [](tcp_conn*, int32_t, char*, int32_t, void*) {}), 3);
    EXPECT_EQ(ssl_recv(conn, nullptr, 8, nullptr, [](tcp_conn*, int32_t, char*, int32_t, void*) {}), 3);
    EXPECT_EQ(ssl_recv(conn, buf, 0, nullptr, [](tcp_conn*, int32_t, char*, int32_t, void*) {}), 3);
    EXPECT_EQ(ssl_recv(conn, buf, 8, nullptr, nullptr), 3);
    // The rig's receive is outstanding: a second one would take its buffer over.
    EXPECT_EQ(ssl_recv(conn, buf, 8, nullptr, [](tcp_conn*, int32_t, char*, int32_t, void*) {}), 3);
    EXPECT_EQ(https_send(nullptr, buf, 8, nullptr, [](tcp_conn*, int32_t, char*, uint32_t, void*) {}), 3);
    EXPECT_EQ(https_send(conn, nullptr, 8, nullptr, [](tcp_conn*, int32_t, char*, uint32_t, void*) {}), 3);
    EXPECT_EQ(https_send(conn, buf, 0, nullptr, [](tcp_conn*, int32_t, char*, uint32_t, void*) {}), 3);
    EXPECT_EQ(https_send(conn, buf, 8, nullptr, nullptr), 3);
    EXPECT_EQ(rig.send("one"), 0);
    EXPECT_EQ(https_send(conn, buf, 8, nullptr, [](tcp_conn*, int32_t, char*, uint32_t, void*) {}), 3);
  });
  // Only ssl_accept says why; receive and send refuse silently.
  EXPECT_EQ(pt::log_lines().size(), 2u);
  EXPECT_EQ(pt::log_count("ssl_accept, invalid args.", 1), 2);
  EXPECT_EQ(client.read_exact(3), "one");
  ASSERT_TRUE(rig.wait("send", &e));
  EXPECT_EQ(e.result, 0);
}

// Releasing the connection with work of it still on the thread pool or on the socket: no
// callback afterwards, nothing used after it is freed, nothing leaked (the sanitizers watch).
TEST_F(TlsTransport, ReleaseWhileOperationsAreUnderWay) {
  struct Case {
    const char* what;
    int turns_before_release;  // loop turns between starting the operations and the release
  } cases[] = {{"same turn", 0}, {"one turn later", 1}, {"a few turns later", 5}, {"many turns later", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(leaf_ctx());
    pt::TlsClient client(rig.port(), ca());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.write("request"));
    ASSERT_TRUE(rig.wait("recv", nullptr));
    // More than the loopback socket buffers take from a peer that reads 100 bytes (their
    // autotuned maxima reach 4 + 6 MiB): the send is still under way at the release.
    std::string big = pattern(24 << 20);
    rig.on_loop([&] {
      rig.recv();
      rig.send(big);
    });
    for (int i = 0; i < c.turns_before_release; ++i) rig.on_loop([] {});
    rig.on_loop([&] {
      rig.free_conn();
      rig.drop_sent();
    });
    client.read_some(100);
    EXPECT_EQ(rig.count("send"), 0u);
    EXPECT_EQ(rig.count("recv"), 1u);
  }
}

// The owner lets go after the engine decrypted into a buffer borrowed from the pool, before the
// receive's completion ran: the completion never comes and the buffer goes back to the pool.
TEST_F(TlsTransport, ReleaseWithAPoolBufferUndeliveredGivesItBack) {
  buf_pool pool{};
  {
    Rig rig(leaf_ctx());
    rig.after_accept = [&](tcp_conn*) { rig.recv_pooled(&pool); };
    pt::TlsClient client(rig.port(), ca());
    ASSERT_TRUE(client.handshake());
    bool lent_at_release = false;
    rig.on_loop([&] { rig.free_conn_when([&](tcp_conn* conn) { return lent_at_release = conn->recv_lent; }); });
    ASSERT_TRUE(client.write("request"));
    ASSERT_TRUE(pt::wait_until([&] {
      bool gone = false;
      rig.on_loop([&] { gone = rig.conn() == nullptr; });
      return gone;
    }));
    EXPECT_TRUE(lent_at_release);
    EXPECT_EQ(rig.count("recv"), 0u);
    rig.on_loop([&] { EXPECT_EQ(pool.count, 1u); });
  }
  buf_pool_drain(&pool);
}

TEST_F(TlsTransport, ReleaseDuringTheHandshake) {
  for (int turns : {0, 1, 3, 10}) {
    SCOPED_TRACE(turns);
    Rig rig(leaf_ctx());
    pt::TlsClient client(rig.port(), ca());
    ASSERT_TRUE(rig.accepted());
    ASSERT_TRUE(client.send_hello());
    for (int i = 0; i < turns; ++i) rig.on_loop([] {});
    rig.on_loop([&] { rig.free_conn(); });
    EXPECT_TRUE(client.wait_closed(3000));
    EXPECT_EQ(rig.count("accept"), 0u);
  }
}

}  // namespace
