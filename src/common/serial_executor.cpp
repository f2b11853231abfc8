/*
 * A single background thread takes jobs from a mutex-guarded queue in FIFO order. post only
 * enqueues and wakes it. run_and_wait posts a wrapper and blocks on a promise that the wrapper
 * fulfils.
 */
#include "common/serial_executor.h"

#include <future>

namespace korvale {

SerialExecutor::SerialExecutor() : thread_([this](std::stop_token stop) { loop(stop); }) {}

// Once a stop is requested, the wait still returns true while jobs remain, so the loop empties the
// queue before returning; the jthread then joins.
SerialExecutor::~SerialExecutor() {
  thread_.request_stop();
  ready_.notify_all();
}

void SerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

// The job and the promise are captured by reference, which holds only because this call waits.
// From the executor's own thread, the wait would block the one thread able to run the job.
void SerialExecutor::run_and_wait(std::function<void()> job) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  post([&job, &done] {
    job();
    done.set_value();
  });
  finished.wait();
}

void SerialExecutor::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace korvale
