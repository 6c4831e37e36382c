// The loop-thread call channel: order, timing relative to the caller, and the closed channel.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

struct Recorder {
  std::mutex m;
  std::vector<int> order;
  http_server* server = nullptr;
  void add(int v) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(m);
    return order;
  }
};

struct Tagged {
  Recorder* rec;
  int value;
};

void record(void* arg) {
  Tagged* t = static_cast<Tagged*>(arg);
  t->rec->add(t->value);
}

void stop_server(void* arg) { http_server_stop(static_cast<http_server*>(arg)); }

TEST(CallChannel, RefusesNullArguments) {
  uint16_t out;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 8, &out);
  ASSERT_NE(s, nullptr);
  int dummy = 0;
  EXPECT_EQ(http_async_call(nullptr, record, &dummy), -1);
  EXPECT_EQ(http_async_call(s, nullptr, &dummy), -1);
  http_server_stop(s);
  http_server_run(s, nullptr);
}

TEST(CallChannel, CallsQueuedBeforeRunRunInTheFirstTurnsInOrder) {
  uint16_t out;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 8, &out);
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tagged a{&rec, 1}, b{&rec, 2};
  ASSERT_EQ(http_async_call(s, record, &a), 0);
  ASSERT_EQ(http_async_call(s, record, &b), 0);
  ASSERT_EQ(http_async_call(s, stop_server, s), 0);
  http_server_run(s, nullptr);
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2}));
}

TEST(CallChannel, CallsQueuedAfterTheStopNeverRunAndAreFreed) {
  uint16_t out;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 8, &out);
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tagged a{&rec, 1}, b{&rec, 2};
  // The stop runs first and closes the channel; the two calls behind it stay unrun and are freed
  // at teardown (the sanitizer build checks the free), their arguments left alone.
  ASSERT_EQ(http_async_call(s, stop_server, s), 0);
  ASSERT_EQ(http_async_call(s, record, &a), 0);
  ASSERT_EQ(http_async_call(s, record, &b), 0);
  http_server_run(s, nullptr);
  EXPECT_TRUE(rec.get().empty());
  EXPECT_EQ(a.value, 1);
}

TEST(CallChannel, AfterTheStopCallsAreRefused) {
  pt::LoopServer server;
  http_server* s = server.server();
  Recorder rec;
  Tagged a{&rec, 1};
  std::atomic<int> result{99};
  server.on_loop([&] {
    http_server_stop(s);
    result = http_async_call(s, record, &a);
  });
  EXPECT_EQ(result.load(), -1);
  server.join();
  EXPECT_TRUE(rec.get().empty());
}

struct LoopCtx {
  Recorder* rec;
  http_server* server;
  Tagged later;
  Tagged inner;
};

void queue_from_loop(void* arg) {
  LoopCtx* c = static_cast<LoopCtx*>(arg);
  EXPECT_EQ(http_async_call(c->server, record, &c->later), 0);
  c->rec->add(1);  // runs before the call just queued: it is not run at once
}

void queue_another(void* arg) {
  LoopCtx* c = static_cast<LoopCtx*>(arg);
  c->rec->add(10);
  EXPECT_EQ(http_async_call(c->server, record, &c->inner), 0);
}

TEST(CallChannel, ACallQueuedOnTheLoopThreadRunsLater) {
  pt::LoopServer server;
  Recorder rec;
  LoopCtx c{&rec, server.server(), {&rec, 2}, {&rec, 0}};
  ASSERT_EQ(http_async_call(server.server(), queue_from_loop, &c), 0);
  EXPECT_TRUE(pt::wait_until([&] { return rec.get().size() == 2; }));
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2}));
}

TEST(CallChannel, AQueuedCallThatQueuesAnotherRunsItAfterEarlierOnes) {
  uint16_t out;
  http_server* s = http_server_init("127.0.0.1", 0, 0, 8, &out);
  ASSERT_NE(s, nullptr);
  Recorder rec;
  LoopCtx c{&rec, s, {&rec, 0}, {&rec, 30}};
  Tagged second{&rec, 20};
  struct StopAfter {
    http_server* s;
    Recorder* rec;
  } stopper{s, &rec};
  ASSERT_EQ(http_async_call(s, queue_another, &c), 0);
  ASSERT_EQ(http_async_call(s, record, &second), 0);
  ASSERT_EQ(http_async_call(s, [](void* arg) {
    // Queued behind the inner call: by then the order is complete.
    auto* st = static_cast<StopAfter*>(arg);
    http_async_call(st->s, stop_server, st->s);
  }, &stopper), 0);
  http_server_run(s, nullptr);
  EXPECT_EQ(rec.get(), (std::vector<int>{10, 20, 30}));
}

TEST(CallChannel, ManyThreadsKeepTheirOwnOrder) {
  pt::LoopServer server;
  constexpr int kThreads = 8, kCalls = 500;
  Recorder rec;
  std::vector<std::vector<Tagged>> tags(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) tags[t].push_back(Tagged{&rec, t * 100000 + i});
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) EXPECT_EQ(http_async_call(server.server(), record, &tags[t][i]), 0);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pt::wait_until([&] { return rec.get().size() == kThreads * kCalls; }, 10000));
  std::vector<int> last(kThreads, -1);
  for (int v : rec.get()) {
    int t = v / 100000, i = v % 100000;
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }
}

}  // namespace
