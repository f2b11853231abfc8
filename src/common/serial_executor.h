#pragma once
// Runs jobs one at a time on one thread of its own, in the order they were
// posted: the thread on which the page's main-thread commands run, so that a
// command that waits (a keyring that does not answer) never holds up the window
// or the bridge that posted it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvale {

class SerialExecutor {
 public:
  SerialExecutor();
  // Runs the jobs still queued, then ends the thread; waits for the job running.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Queues `job` to run after every job posted before it and returns at once.
  // Any thread, the executor's own included.
  void post(std::function<void()> job);

  // Runs `job` on the executor's thread after every job posted before it, and
  // returns when it has run. Never from the executor's own thread.
  void run_and_wait(std::function<void()> job);

 private:
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

}  // namespace korvale
