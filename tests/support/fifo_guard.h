#pragma once
// Running a job that must never wait on a FIFO without letting a test hang
// when it does.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <gtest/gtest.h>

namespace korvale::testing {

// Runs `job` on a thread of its own and returns its result. A job still
// running after a minute is taken to wait in an open of the FIFO `fifo` for a
// writer: the test fails, and the FIFO is opened for writing until the job
// ends, so the fault fails the test instead of hanging the test program.
template <class Job>
auto run_past_fifo(const std::filesystem::path& fifo, Job job) {
  auto done = std::async(std::launch::async, std::move(job));
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the job waits on the FIFO " << fifo;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

}  // namespace korvale::testing
