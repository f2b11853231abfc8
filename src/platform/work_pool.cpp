#include "platform/work_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace korvale {

std::size_t work_pool_size() {
  // The cores this process may run on (taskset, a container's CPU set), not
  // every core the machine has.
  static const std::size_t size = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
    }
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return size;
}

bool run_indexed(std::size_t count, const std::function<bool(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex error_mutex;
  std::exception_ptr first_error;

  auto drain = [&] {
    while (!stopped.load(std::memory_order_acquire)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      bool ok = false;
      try {
        ok = work(index);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
      }
      if (!ok) stopped.store(true, std::memory_order_release);
    }
  };

  // Threads are started per call: tree work is rare and long enough that a
  // few thread starts do not show, and nothing outlives the call.
  const std::size_t helpers = std::min(work_pool_size(), count) - (count > 0 ? 1 : 0);
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(drain);
    drain();
  }
  if (first_error) std::rethrow_exception(first_error);
  return !stopped.load(std::memory_order_acquire);
}

}  // namespace korvale
