#include "commands/worker_pool.h"

#include <algorithm>
#include <utility>

namespace korvale {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

WorkerPool::~WorkerPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.request_stop();
  // Joining happens in the jthreads' destructors; the workers wake on the stop
  // request, so none waits for a job that will never come.
  threads.clear();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A job may hold its worker for minutes (a model test, a catalogue fetch);
    // one queued behind busy workers would leave its command without a reply
    // all that time.
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  ready_.notify_one();
}

AsyncRunner WorkerPool::runner() {
  return [this](std::function<void()> job) { submit(std::move(job)); };
}

void WorkerPool::work(std::stop_token stop) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool got = ready_.wait(lock, stop, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The lock is released: a job may run for minutes (a catalogue fetch, a
    // folder removal) and others must still be able to queue.
    job();
  }
}

}  // namespace korvale
