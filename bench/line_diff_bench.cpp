// The line diff on a 20,000-line file with scattered edits.
#include <benchmark/benchmark.h>

#include <string>

#include "workspace/line_diff.h"

namespace {

std::string make_text(int lines, int every) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += (every > 0 && i % every == 0 ? "edited line " : "line ") + std::to_string(i) + "\n";
  }
  return text;
}

void BM_UnifiedDiffScatteredEdits(benchmark::State& state) {
  const std::string old_text = make_text(20000, 0);
  const std::string new_text = make_text(20000, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvale::unified_diff(old_text, new_text, "f.txt"));
  }
}
// The arguments 1000, 100 and 10 give 20, 200 and 2,000 edited lines out of 20,000, so the runs
// show how cost grows with the number of scattered edits.
BENCHMARK(BM_UnifiedDiffScatteredEdits)->Arg(1000)->Arg(100)->Arg(10);

}  // namespace
