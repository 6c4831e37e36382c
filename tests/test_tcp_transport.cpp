// The plain TCP transport on a loop of the test's own, against raw sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/alloc.h"
#include "support/harness.h"
#include "support/net.h"
#include "platform/platform_net.h"
#include "transport/tcp.h"
#include "transport/tcp_conn.h"
#include "transport/transport.h"

namespace {

struct Outcome {
  int calls = 0;
  int32_t result = -100;
  int32_t nread = -100;
  std::string data;
  char* buf = nullptr;  // the buffer the last receive handed back
};

void on_accept(tcp_conn*, int32_t result, void* ctx) {
  auto* o = static_cast<Outcome*>(ctx);
  ++o->calls;
  o->result = result;
}

void on_send(tcp_conn*, int32_t result, char*, uint32_t, void* ctx) {
  auto* o = static_cast<Outcome*>(ctx);
  ++o->calls;
  o->result = result;
}

void on_recv(tcp_conn*, int32_t result, char* buf, int32_t nread, void* ctx) {
  auto* o = static_cast<Outcome*>(ctx);
  ++o->calls;
  o->result = result;
  o->nread = nread;
  o->buf = buf;
  if (result == 0 && nread > 0) o->data.assign(buf, static_cast<size_t>(nread));
}

class TcpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // This loop is the test's own: like http_server_run, keep a write to a vanished peer from
    // raising SIGPIPE, so that it fails with EPIPE instead.
    platform_sigpipe_state pipe_state;
    platform_sigpipe_block(&pipe_state);
    pt::log_capture_start();
    loop.data = nullptr;  // the transport's, like a server's loop (the init keeps what it finds)
    ASSERT_EQ(uv_loop_init(&loop), 0);
    ASSERT_EQ(uv_tcp_init(&loop, &listener), 0);
    listener.data = this;
    port = pt::listen_on_test_ports(&listener, 8, _on_conn);
    ASSERT_NE(port, 0);
    peer = new pt::RawClient(port);
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(run_until([&] { return conn != nullptr; }));
  }

  void TearDown() override {
    delete peer;
    if (conn) tcp_conn_free(conn);
    uv_close(reinterpret_cast<uv_handle_t*>(&listener), nullptr);
    tcp_loop_end(&loop);
    while (uv_run(&loop, UV_RUN_NOWAIT) != 0) {
    }
    EXPECT_EQ(uv_loop_close(&loop), 0);
  }

  static void _on_conn(uv_stream_t* l, int status) {
    auto* self = static_cast<TcpTransport*>(l->data);
    if (status != 0) return;
    auto* handle = zalloc<uv_tcp_t>();
    uv_tcp_init(l->loop, handle);
    ASSERT_EQ(uv_accept(l, reinterpret_cast<uv_stream_t*>(handle)), 0);
    self->conn = tcp_conn_new(&tcp_transport);
    self->conn->stream = handle;
    self->conn->write_req.data = self->conn;
  }

  bool run_until(const std::function<bool()>& pred, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      uv_run(&loop, UV_RUN_NOWAIT);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void run_a_while(int ms) {
    run_until([] { return false; }, ms);
  }

  uv_loop_t loop;
  uv_tcp_t listener;
  uint16_t port = 0;
  pt::RawClient* peer = nullptr;
  tcp_conn* conn = nullptr;
};

TEST_F(TcpTransport, AcceptCallsBackOnALaterTurn) {
  Outcome o;
  ASSERT_EQ(tcp_accept(conn, &o, on_accept), 0);
  EXPECT_EQ(o.calls, 0);  // never from inside the call
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
  EXPECT_EQ(o.result, 0);
  run_a_while(20);
  EXPECT_EQ(o.calls, 1);
}

TEST_F(TcpTransport, InvalidArguments) {
  Outcome o;
  char buf[16];
  EXPECT_EQ(tcp_accept(nullptr, &o, on_accept), 3);
  EXPECT_EQ(tcp_accept(conn, &o, nullptr), 3);
  EXPECT_EQ(tcp_send(conn, buf, 0, &o, on_send), 3);
  EXPECT_EQ(tcp_send(conn, nullptr, 4, &o, on_send), 3);
  EXPECT_EQ(pt::log_lines().size(), 0u);  // sends and accepts refuse silently
  EXPECT_EQ(tcp_recv(conn, nullptr, 16, &o, on_recv), 3);
  EXPECT_EQ(pt::log_count("_tcp_recv_notify_result, invalid args.", 1), 1);
  run_a_while(20);
  EXPECT_EQ(o.calls, 0);
}

TEST_F(TcpTransport, ASmallBufferTakesAtMostItsSizePerReceive) {
  ASSERT_TRUE(peer->send(std::string(100, 'a') + ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char buf[16];
  size_t total = 0;
  while (total < 100) {
    Outcome o;
    ASSERT_EQ(tcp_recv(conn, buf, sizeof buf, &o, on_recv), 0);
    EXPECT_EQ(o.calls, 0);
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    ASSERT_EQ(o.result, 0);
    ASSERT_GE(o.nread, 1);
    ASSERT_LE(o.nread, 16);
    total += static_cast<size_t>(o.nread);
  }
  EXPECT_EQ(total, 100u);
}

TEST_F(TcpTransport, PeerCloseIsAReceiveOfZeroBytes) {
  char buf[64];
  Outcome o;
  ASSERT_EQ(tcp_recv(conn, buf, sizeof buf, &o, on_recv), 0);
  peer->close();
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.nread, 0);
}

TEST_F(TcpTransport, PeerResetFailsTheReceive) {
  char buf[64];
  Outcome o;
  ASSERT_EQ(tcp_recv(conn, buf, sizeof buf, &o, on_recv), 0);
  peer->reset();
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
  EXPECT_EQ(o.result, 5);
  EXPECT_EQ(pt::log_count_prefix("_tcp_recv_recv_result, fail, nread=" + std::to_string(UV_ECONNRESET)), 1);
}

TEST_F(TcpTransport, SendDeliversTheBytes) {
  char data[] = "hello";
  Outcome o;
  ASSERT_EQ(tcp_send(conn, data, 5, &o, on_send), 0);
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(peer->recv_exact(5), "hello");
}

TEST_F(TcpTransport, WritingToAPeerThatHasGoneFails) {
  peer->reset();
  run_a_while(20);
  std::string big(1 << 20, 'z');
  int32_t result = 0;
  for (int i = 0; i < 50 && result == 0; ++i) {
    Outcome o;
    int32_t r = tcp_send(conn, &big[0], static_cast<uint32_t>(big.size()), &o, on_send);
    if (r != 0) {
      result = r;
      break;
    }
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
    result = o.result;
  }
  EXPECT_EQ(result, 4);
}

TEST_F(TcpTransport, FreeWithASendPendingNeverCallsBack) {
  std::string big(8 << 20, 'q');  // more than the socket buffers take at once
  Outcome o;
  ASSERT_EQ(tcp_send(conn, &big[0], static_cast<uint32_t>(big.size()), &o, on_send), 0);
  tcp_conn_free(conn);
  conn = nullptr;
  run_a_while(50);
  EXPECT_EQ(o.calls, 0);
  // The record is freed once the stream's close completed (the sanitizer build checks it).
}

TEST_F(TcpTransport, FreeWithAReceiveResultUndeliveredDropsIt) {
  char buf[64];
  Outcome o;
  ASSERT_EQ(tcp_recv(conn, buf, sizeof buf, &o, on_recv), 0);
  ASSERT_TRUE(peer->send("x"));
  ASSERT_TRUE(run_until([&] { return conn->async_recv != nullptr || o.calls > 0; }));
  tcp_conn_free(conn);
  conn = nullptr;
  run_a_while(30);
  EXPECT_LE(o.calls, 1);
}

// A receive started without a buffer takes one from the connection's pool only when bytes
// arrive, and hands it to the receiver with them; a connection that waits holds none.
TEST_F(TcpTransport, AReceiveWithoutABufferTakesOneFromThePoolWhenBytesCome) {
  buf_pool pool{};
  conn->recv_pool = &pool;
  Outcome o;
  ASSERT_EQ(tcp_recv(conn, nullptr, 64, &o, on_recv), 0);
  run_a_while(30);
  EXPECT_EQ(o.calls, 0);
  EXPECT_FALSE(conn->recv_lent);
  EXPECT_EQ(conn->recv_buf.base, nullptr);
  ASSERT_TRUE(peer->send(std::string(100, 'p')));
  ASSERT_TRUE(run_until([&] { return o.calls > 0; }));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.data, std::string(64, 'p'));  // at most the length asked for
  ASSERT_NE(o.buf, nullptr);
  EXPECT_FALSE(conn->recv_lent);  // the receiver's now
  buf_pool_put(&pool, o.buf);
  // The next receive takes the same buffer back from the pool for the rest.
  Outcome o2;
  ASSERT_EQ(tcp_recv(conn, nullptr, 64, &o2, on_recv), 0);
  ASSERT_TRUE(run_until([&] { return o2.calls > 0; }));
  EXPECT_EQ(o2.data, std::string(36, 'p'));
  EXPECT_EQ(o2.buf, o.buf);
  EXPECT_EQ(pool.count, 0u);
  // The peer's close: a receive of 0 bytes, its buffer handed over like any other.
  buf_pool_put(&pool, o2.buf);
  Outcome o3;
  ASSERT_EQ(tcp_recv(conn, nullptr, 64, &o3, on_recv), 0);
  peer->close();
  ASSERT_TRUE(run_until([&] { return o3.calls > 0; }));
  EXPECT_EQ(o3.result, 0);
  EXPECT_EQ(o3.nread, 0);
  buf_pool_put(&pool, o3.buf);
  tcp_conn_free(conn);
  conn = nullptr;
  run_a_while(20);
  EXPECT_EQ(pool.count, 1u);  // one buffer served every receive
  buf_pool_drain(&pool);
}

// A release with a read result still undelivered gives its buffer back to the pool: either the
// receiver got it or the pool has it, and nothing leaks (the sanitizer build checks that).
TEST_F(TcpTransport, FreeWithAPoolBufferUndeliveredGivesItBack) {
  buf_pool pool{};
  conn->recv_pool = &pool;
  Outcome o;
  ASSERT_EQ(tcp_recv(conn, nullptr, 64, &o, on_recv), 0);
  ASSERT_TRUE(peer->send("x"));
  ASSERT_TRUE(run_until([&] { return conn->async_recv != nullptr || o.calls > 0; }));
  tcp_conn_free(conn);
  conn = nullptr;
  run_a_while(30);
  ASSERT_LE(o.calls, 1);
  if (o.calls == 1) buf_pool_put(&pool, o.buf);
  EXPECT_EQ(pool.count, 1u);
  buf_pool_drain(&pool);
}

// The record's one lifetime rule: it goes with its last hold, the owner's being one of them, and
// what its transport made for it goes with it, never while work still holds it.
int g_setups = 0;
int g_destroys = 0;

TEST(TcpConnLifetime, WhatTheTransportMadeGoesWithTheLastHold) {
  g_setups = g_destroys = 0;
  transport_ops ops{};
  ops.setup = [](tcp_conn*) { ++g_setups; };
  ops.destroy = [](tcp_conn*) { ++g_destroys; };
  tcp_conn* conn = tcp_conn_new(&ops);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(g_setups, 1);
  tcp_conn_hold(conn);  // work under way (a pool step, say)
  tcp_conn_free(conn);  // the owner lets go
  EXPECT_TRUE(conn->released);
  EXPECT_EQ(g_destroys, 0);
  tcp_conn_hold(conn);                // a second piece of work
  EXPECT_FALSE(tcp_conn_drop(conn));  // released: the completion does nothing more
  EXPECT_EQ(g_destroys, 0);
  EXPECT_FALSE(tcp_conn_drop(conn));  // the last hold: the record goes (the sanitizer checks it)
  EXPECT_EQ(g_destroys, 1);
  EXPECT_EQ(g_setups, 1);
}

#ifndef NDEBUG
// The count is checked where assertions are on: a drop that has no hold stops the process.
TEST(TcpConnLifetimeDeathTest, ADropWithoutItsHoldIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tcp_conn* conn = tcp_conn_new(nullptr);
        tcp_conn_drop(conn);  // the owner's hold, dropped without tcp_conn_free
      },
      "released");
}
#endif

}  // namespace
