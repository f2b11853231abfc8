// What starting a command in a box costs: `true` boxed (with and without a
// private layer over a dependency folder, and as a task's command is boxed,
// with its own /tmp and /var/tmp and the data folder's other entries hidden)
// against `true` started plainly.
// Built beside korvale-boxinit, so the box finds its helper.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/box.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using korvale::BoxPlan;
using korvale::ShellLaunch;
using korvale::ShellProcess;

fs::path scratch() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "korvale-box-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    for (const char* folder : {"ws/node_modules", "tmp", "var-tmp", "data/tasks/other"}) {
      fs::create_directories(fs::path(pattern) / folder);
    }
    return fs::path(pattern);
  }();
  return path;
}

void run_true(benchmark::State& state, const BoxPlan* box) {
  if (box != nullptr && !korvale::box_available()) {
    state.SkipWithError("no box can be made here");
    return;
  }
  ShellLaunch launch;
  launch.box = box;
  const fs::path workspace = scratch() / "ws";
  for (auto _ : state) {
    auto child = ShellProcess::start("true", workspace, launch);
    if (!child) std::abort();
    auto result = child->wait(std::chrono::seconds(30), {0, 0}, {});
    if (!result || result->exit_code != 0) std::abort();
  }
}

void BM_Unboxed(benchmark::State& state) {
  run_true(state, nullptr);
}

void BM_Boxed(benchmark::State& state) {
  const BoxPlan plan{.writable = {scratch() / "ws"}};
  run_true(state, &plan);
}

void BM_BoxedWithLayer(benchmark::State& state) {
  const BoxPlan plan{.writable = {scratch() / "ws"},
                     .layered = {scratch() / "ws" / "node_modules"}};
  run_true(state, &plan);
}

void BM_BoxedAsATask(benchmark::State& state) {
  const BoxPlan plan{.writable = {scratch() / "ws", scratch() / "tmp"},
                     .layered = {scratch() / "ws" / "node_modules"},
                     .temp = scratch() / "tmp",
                     .var_temp = scratch() / "var-tmp",
                     .hidden = {scratch() / "data" / "tasks" / "other"}};
  run_true(state, &plan);
}

BENCHMARK(BM_Unboxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxedWithLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxedAsATask)->Unit(benchmark::kMillisecond);

}  // namespace
