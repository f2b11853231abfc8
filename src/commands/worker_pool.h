#pragma once
// A pool of worker threads for the asynchronous commands, for hosts that have
// no runtime of their own. A job never waits for another to end: when no
// worker is free, the pool starts one more.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "commands/async_runner.h"

namespace korvale {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one); more are started as needed.
  explicit WorkerPool(std::size_t threads = 4);
  // Stops the workers after the job each is running; queued jobs are dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; a free worker, or a new one when none is free, runs it at
  // once. Callable from any thread.
  void submit(std::function<void()> job);
  // A runner for `dispatch_command` that queues on this pool; it must not
  // outlive the pool.
  [[nodiscard]] AsyncRunner runner();

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;               // workers waiting for a job; under mutex_
  std::vector<std::jthread> threads_;  // grows under mutex_
};

}  // namespace korvale
