#pragma once
// How the command layer hands a job to the host's worker threads.

#include <functional>

namespace korvale {

// Runs a job to its end, normally on a worker thread of the host's choice.
using AsyncRunner = std::function<void(std::function<void()>)>;

}  // namespace korvale
