// The loop-thread call channel: order, timing relative to the caller, and the closed channel.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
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

// A server not run yet: the test's own thread runs it later.
http_server* unstarted_server() { return pt::loopback_http_server(8); }

struct Call {
  http_async_fn fn;
  void* arg;
};

// Queues the calls, in order, before the loop runs; then runs it until one of them stops it.
void queue_then_run(http_server* s, std::initializer_list<Call> calls) {
  for (const Call& call : calls) ASSERT_EQ(http_async_call(s, call.fn, call.arg), 0);
  http_server_run(s, nullptr);
}

TEST(CallChannel, RefusesNullArguments) {
  http_server* s = unstarted_server();
  ASSERT_NE(s, nullptr);
  int dummy = 0;
  EXPECT_EQ(http_async_call(nullptr, record, &dummy), -1);
  EXPECT_EQ(http_async_call(s, nullptr, &dummy), -1);
  http_server_stop(s);
  http_server_run(s, nullptr);
}

TEST(CallChannel, CallsQueuedBeforeRunRunInTheFirstTurnsInOrder) {
  http_server* s = unstarted_server();
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tagged a{&rec, 1}, b{&rec, 2};
  queue_then_run(s, {{record, &a}, {record, &b}, {stop_server, s}});
  EXPECT_EQ(rec.get(), (std::vector<int>{1, 2}));
}

TEST(CallChannel, CallsQueuedAfterTheStopNeverRunAndAreFreed) {
  http_server* s = unstarted_server();
  ASSERT_NE(s, nullptr);
  Recorder rec;
  Tagged a{&rec, 1}, b{&rec, 2};
  // The stop runs first and closes the channel; the two calls behind it stay unrun and are freed
  // at teardown (the sanitizer build checks the free), their arguments left alone.
  queue_then_run(s, {{stop_server, s}, {record, &a}, {record, &b}});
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
  http_server* s = unstarted_server();
  ASSERT_NE(s, nullptr);
  Recorder rec;
  LoopCtx c{&rec, s, {&rec, 0}, {&rec, 30}};
  Tagged second{&rec, 20};
  struct StopAfter {
    http_server* s;
    Recorder* rec;
  } stopper{s, &rec};
  auto stop_after_the_inner_call = [](void* arg) {
    // Queued behind the inner call: by then the order is complete.
    auto* st = static_cast<StopAfter*>(arg);
    http_async_call(st->s, stop_server, st->s);
  };
  queue_then_run(s, {{queue_another, &c}, {record, &second}, {stop_after_the_inner_call, &stopper}});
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
