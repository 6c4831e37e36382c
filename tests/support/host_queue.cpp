/*
 * Runs posted tasks on a fixed set of threads that share one queue, with mu_ guarding the queue,
 * the flags and the running count. quiesce drops waiting tasks and refuses new ones, whereas stop
 * lets the workers empty the queue before joining them. Neither may be called from a task, which
 * would wait for itself.
 */
#include "support/host_queue.h"

#include <chrono>
#include <random>

namespace pt {

HostQueue::HostQueue(int threads, bool jitter) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i, jitter] { run(i, jitter); });
}

HostQueue::~HostQueue() { stop(); }

void HostQueue::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (quiet_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool HostQueue::idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.empty() && running_ == 0;
}

void HostQueue::quiesce() {
  std::unique_lock<std::mutex> lock(mu_);
  quiet_ = true;
  tasks_.clear();
  cv_.wait(lock, [this] { return running_ == 0; });
}

void HostQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void HostQueue::run(int index, bool jitter) {
  std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return done_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted under the same lock as the pop, so idle() cannot miss a task in hand.
    ++running_;
    lock.unlock();
    if (jitter && rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    task();
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

}  // namespace pt
