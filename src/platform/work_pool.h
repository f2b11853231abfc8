#pragma once
// Fan-out of independent per-item work (one file of a copy, a compare, a
// removal) over the machine's cores. The caller keeps results in its own
// vector by index, so the outcome is the same as a loop on one thread.

#include <cstddef>
#include <functional>

namespace korvale {

// Threads used for tree work: the number of cores this process may run on,
// at least 1.
std::size_t work_pool_size();

// Calls `work(i)` once for each index of [0, count), on up to
// `work_pool_size()` threads (the calling thread is one of them), and returns
// when every call has returned. Indices are handed out in ascending order;
// when a call returns false no further index is handed out, while calls
// already running finish. Thus every index below the lowest one that returned
// false has run. An exception from `work` stops the hand-out like false and
// is rethrown here (the first one caught) after all threads have finished.
// Returns whether every index was run and returned true.
bool run_indexed(std::size_t count, const std::function<bool(std::size_t)>& work);

}  // namespace korvale
