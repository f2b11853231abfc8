#!/bin/sh
# Times search_files through the tool, as a direct-mode run calls it (a whole
# process per call: start, search, print), against ripgrep on one generated
# tree (bench/bench_tree.py: 50,000 files and a few source files), all in one
# run, for each pattern:
#   with all cores: ours                      vs `rg -n -g '!node_modules'`
#   on one core:    ours under `taskset -c C` vs `rg -j1` under the same taskset
# Each round runs the pair in ABBA order, every run after a `sync`, the output
# read through a pipe; min and median per command and the ratios of the
# medians are printed. Environment: KORVALE_BENCH_FILES (tree size),
# KORVALE_BENCH_RUNS (rounds, two runs per command each), KORVALE_BENCH_CORE
# (the core C), KORVALE_BENCH_BUILD.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVALE_BENCH_BUILD:-"$here/build/bench"}
files=${KORVALE_BENCH_FILES:-50000}
runs=${KORVALE_BENCH_RUNS:-3}
core=${KORVALE_BENCH_CORE:-0}

# The anchor comes from Debian's ripgrep package (scripts/deps.sh --test).
command -v rg >/dev/null 2>&1 || bash "$here/scripts/deps.sh" --test

# Configuring embeds the page, so a fresh clone builds it first.
[ -f "$here/ui/dist/index.html" ] || bash "$here/scripts/build-ui.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALE_BENCH=ON \
  -DKORVALE_TESTS=OFF >/dev/null
cmake --build "$build" --target workspace_op >/dev/null
op="$build/bench/workspace_op"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvale-search-bench-XXXXXX")
trap '"$op" remove "$work" 2>/dev/null || rm -rf "$work"' EXIT
tree="$work/tree"
echo "== generating a $files-file tree"
python3 "$here/bench/bench_tree.py" "$tree" "$files" --sources
sync

python3 - "$op" "$tree" "$runs" "$core" <<'PY'
import os, statistics, subprocess, sys, time

op, tree, rounds, core = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
patterns = [
    ("value_31337 = ", "plain text"),
    ("^value_1234 = ", "anchored"),
    (r"\bclass\s+Foo\w*Controller\b", "word boundaries"),
    ("(?i)filler TEXT for the BENCHMARK tree zzz", "no match, any case"),
    (r"^value_\d+ = 7{3}0 #", "anchored, classes"),
    (r"fn\s+\w+_test\(", "classes"),
    # Every line matches: the tool stops at its 200-line limit, rg when the
    # reader of its first 200 lines goes away.
    ("filler text", "limit"),
    (r"Controller\(|_test\(\)", "alternation"),
]
pin = ["taskset", "-c", core]


def commands(pattern, what):
    # Direct mode: the workspace is the project itself.
    ours = [op, "search", tree, tree, pattern]
    rg = ["rg", "-n", "-g", "!node_modules", pattern, tree]
    rg1 = ["rg", "-j1", "-n", "-g", "!node_modules", pattern, tree]
    if what == "limit":
        rg = ["sh", "-c", '"$@" | head -n 200', "sh"] + rg
        rg1 = ["sh", "-c", '"$@" | head -n 200', "sh"] + rg1
    return [("ours", ours, "rg", rg), ("ours", pin + ours, "rg -j1", pin + rg1)]


def run(cmd):
    os.sync()
    start = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return time.perf_counter() - start, out


rows = []
for pattern, what in patterns:
    for ours_name, ours, rg_name, rg in commands(pattern, what):
        _, out_ours = run(ours)  # warm-up, and the line counts shown
        _, out_rg = run(rg)
        times = {"a": [], "b": []}
        for _ in range(rounds):
            for key, cmd in (("a", ours), ("b", rg), ("b", rg), ("a", ours)):
                times[key].append(run(cmd)[0])
        rows.append((pattern, what, rg_name, times["a"], times["b"],
                     out_ours.count(b"\n"), out_rg.count(b"\n")))

print()
print(f"{'pattern':46} {'anchor':7} {'ours min/median':>16} {'anchor min/median':>18} "
      f"{'ratio':>6}  lines ours/rg")
for pattern, what, anchor, a, b, lines_a, lines_b in rows:
    ratio = statistics.median(a) / statistics.median(b)
    print(f"{pattern:46} {anchor:7} {min(a):7.3f} /{statistics.median(a):7.3f} "
          f"{min(b):8.3f} /{statistics.median(b):7.3f} {ratio:6.2f}  {lines_a}/{lines_b}")
PY
