#!/bin/sh
# Builds the benchmarks in build/bench, generates a 50,000-file tree and times
# prepare_workspace against two `cp -a` and diff_workspace against
# `git diff --no-index --stat`, all in this one run.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALE_BENCH=ON \
  -DKORVALE_TESTS=OFF >/dev/null
cmake --build "$build" --target workspace_op line_diff_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/korvale-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
project="$work/project"
python3 - "$project" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(42)
for i in range(50000):
    d = os.path.join(root, f"pkg{i % 50}", f"mod{(i // 50) % 20}", f"part{(i // 1000) % 5}")
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 10240)
    line = f"value_{i} = {i * 7} # filler text for the benchmark tree\n"
    with open(os.path.join(d, f"file{i}.txt"), "w") as f:
        f.write((line * (size // len(line) + 1))[:size])
nm = os.path.join(root, "node_modules", "dep")
os.makedirs(nm, exist_ok=True)
for i in range(2000):
    with open(os.path.join(nm, f"m{i}.js"), "w") as f:
        f.write("module.exports = %d;\n" % i)
PY
sync

echo "== prepare_workspace (isolated) vs cp -a twice"
hyperfine --warmup 1 --runs 5 --export-json "$work/prepare.json" \
  --prepare "rm -rf '$work/task' '$work/cp1' '$work/cp2'" \
  -n prepare "'$build/bench/workspace_op' prepare '$project' '$work/task'" \
  -n cp-twice "cp -a '$project' '$work/cp1' && cp -a '$project' '$work/cp2'"

# Change 1% of the working copy's files for the diff.
rm -rf "$work/task"
"$build/bench/workspace_op" prepare "$project" "$work/task"
find "$work/task/workspace" -name '*.txt' | sort | awk 'NR % 100 == 0' | while read -r f; do
  printf 'changed line\n' >>"$f"
done

echo "== diff_workspace (1% changed) vs git diff --no-index --stat"
hyperfine --warmup 1 --runs 5 --export-json "$work/diff.json" -i \
  -n diff "'$build/bench/workspace_op' diff '$work/task/base' '$work/task/workspace' '$project'" \
  -n git "git diff --no-index --stat '$work/task/base' '$work/task/workspace' >/dev/null"

python3 - "$work/prepare.json" "$work/diff.json" <<'PY'
import json, sys
def means(path):
    return {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
p, d = means(sys.argv[1]), means(sys.argv[2])
print(f"prepare / cp -a x2 = {p['prepare']:.3f}s / {p['cp-twice']:.3f}s = {p['prepare'] / p['cp-twice']:.2f} (target <= 1.5)")
print(f"diff / git diff    = {d['diff']:.3f}s / {d['git']:.3f}s = {d['diff'] / d['git']:.2f} (target <= 2.0)")
PY

echo "== line diff"
"$build/bench/line_diff_bench" --benchmark_min_time=0.2
