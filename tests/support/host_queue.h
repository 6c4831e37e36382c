// Host threads that answer from outside the loop: tasks posted to a queue run first in, first out
// on a few threads of their own, as a host's worker pool would call the library.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pt {

class HostQueue {
 public:
  // `jitter`: each thread sometimes sleeps up to 2 ms before a task, which mixes the order in
  // which answers and stops from several threads reach the loop.
  explicit HostQueue(int threads = 1, bool jitter = false);
  ~HostQueue();
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;

  void post(std::function<void()> task);
  // Nothing queued and no task under way.
  bool idle();
  // Drops what is queued and what is posted from now on, and waits for the tasks under way: after
  // it, no thread of this queue touches a server any more.
  void quiesce();
  // Runs what is still queued, then joins the threads.
  void stop();

 private:
  void run(int index, bool jitter);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int running_ = 0;
  bool done_ = false;
  bool quiet_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace pt
