#pragma once
// Small rules shared by the task, project and review commands.

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace korvale {

// "applied" and "discarded" end a task for good; every other status may go on.
inline bool is_final_status(std::string_view status) {
  return status == "applied" || status == "discarded";
}

// Runs a blocking job to its end on this thread. A job that stops on an
// internal fault ends without a result; it is reported by that description.
template <class Job>
auto run_blocking_job(Job&& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception& e) {
    return fail(fmt::format("后台作业异常结束：{}", e.what()));
  } catch (...) {
    return fail("后台作业异常结束");
  }
}

}  // namespace korvale
