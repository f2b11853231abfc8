#pragma once
// Runs jobs one at a time on one thread, in the order they were posted: the
// bridge's stand-in for the desktop program's main thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvale::testbridge {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Runs `job` on the executor's thread after every job posted before it, and
  // returns when it has run.
  void run_and_wait(std::function<void()> job);

 private:
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

}  // namespace korvale::testbridge
