#!/bin/sh
# Times the workspace operations against tools that do the same work, all in
# one run on one generated 50,000-file tree, and prints min and median of each
# with the ratios:
#   prepare_workspace (isolated)      vs two `cp -a`, and vs `git worktree add`
#   diff_workspace (1 % changed)      vs `git diff --no-index --stat`
#   search_files, literal and regex   vs `rg -j1`
#   apply_task, 1,000 changed files   vs `cp` of those 1,000 files
# Every timed run starts after a `sync`. Environment: KORVALE_BENCH_FILES
# (tree size), KORVALE_BENCH_RUNS (runs per command), KORVALE_BENCH_BUILD.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${KORVALE_BENCH_BUILD:-"$here/build/bench"}
files=${KORVALE_BENCH_FILES:-50000}
runs=${KORVALE_BENCH_RUNS:-5}

# The anchors' tools; ripgrep and hyperfine come from Debian's packages.
missing=""
command -v rg >/dev/null 2>&1 || missing="$missing ripgrep"
command -v hyperfine >/dev/null 2>&1 || missing="$missing hyperfine"
if [ -n "$missing" ]; then
  apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

# Configuring embeds the page, so a fresh clone builds it first.
[ -f "$here/ui/dist/index.html" ] || bash "$here/scripts/build-ui.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALE_BENCH=ON \
  -DKORVALE_TESTS=OFF >/dev/null
cmake --build "$build" --target workspace_op line_diff_bench >/dev/null
op="$build/bench/workspace_op"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvale-bench-XXXXXX")
# Whatever the timed runs leave goes to the trash: moving it away is instant,
# deleting it is not, so it is deleted once at the end (with the parallel
# removal, much faster than rm -rf on this kind of disk).
trash="$work/trash"
mkdir -p "$trash"
trap '"$op" remove "$work" 2>/dev/null || rm -rf "$work"' EXIT
cat >"$work/stash.sh" <<SH
#!/bin/sh
for p in "\$@"; do
  [ -e "\$p" ] || [ -L "\$p" ] || continue
  mv "\$p" "$trash/\$(basename "\$p").\$(date +%s%N)"
done
SH
chmod +x "$work/stash.sh"
stash="$work/stash.sh"

project="$work/project"
echo "== generating a $files-file tree"
python3 "$here/bench/bench_tree.py" "$project" "$files"
# The same tree committed to a bare repository, for `git worktree add`.
git init -q --bare "$work/repo.git"
GIT_DIR="$work/repo.git" GIT_WORK_TREE="$project" git add -A
GIT_DIR="$work/repo.git" GIT_WORK_TREE="$project" git -c user.name=bench -c user.email=bench@localhost \
  commit -q -m tree
sync

opts="--warmup 1 --runs $runs --style basic"

echo "== prepare_workspace (isolated) vs cp -a twice vs git worktree add"
hyperfine $opts --export-json "$work/prepare.json" \
  --prepare "'$stash' '$work/task'; sync" \
  -n prepare "'$op' prepare '$project' '$work/task'" \
  --prepare "'$stash' '$work/cp1' '$work/cp2'; sync" \
  -n cp-a-twice "cp -a '$project' '$work/cp1' && cp -a '$project' '$work/cp2'" \
  --prepare "'$stash' '$work/wt'; git -C '$work/repo.git' worktree prune; sync" \
  -n git-worktree "git -C '$work/repo.git' worktree add -q --detach '$work/wt' HEAD"

# A prepared task with 1 % of the working copy's files changed.
"$stash" "$work/task"
"$op" prepare "$project" "$work/dtask"
find "$work/dtask/workspace" -name '*.txt' | sort | awk 'NR % 100 == 0' | while read -r f; do
  printf 'changed line\n' >>"$f"
done
sync

echo "== diff_workspace (1 % changed) vs git diff --no-index --stat"
hyperfine $opts -i --export-json "$work/diff.json" --prepare sync \
  -n diff "'$op' diff '$work/dtask/base' '$work/dtask/workspace' '$project'" \
  -n git-diff "git diff --no-index --stat '$work/dtask/base' '$work/dtask/workspace' >/dev/null"

echo "== search_files vs rg -j1"
ws="$work/dtask/workspace"
hyperfine $opts -i --export-json "$work/search.json" --prepare sync \
  -n search-literal "'$op' search '$ws' '$project' 'NEEDLE_marker_text' >/dev/null" \
  -n rg-literal "rg -j1 -n 'NEEDLE_marker_text' '$ws' >/dev/null" \
  -n search-regex "'$op' search '$ws' '$project' 'NEEDLE_[a-z]+_t[e]xt [0-9]+' >/dev/null" \
  -n rg-regex "rg -j1 -n 'NEEDLE_[a-z]+_t[e]xt [0-9]+' '$ws' >/dev/null"

# apply: each run gets a fresh task (prepared outside the timing) whose working
# copy changes the same 1,000 files of its own project.
cp -a "$project" "$work/applyproj"
mkdir -p "$work/data/tasks" "$work/cpdest"
(cd "$project" && find . -name '*.txt' | sort | awk 'NR % 50 == 0' | sed 's|^\./||') >"$work/changed.list"
cat >"$work/apply-setup.sh" <<SH
#!/bin/sh
set -e
"$stash" "$work/data/tasks/T1" "$work/data/tasks/T1.removing"
"$op" prepare "$work/applyproj" "$work/data/tasks/T1" >/dev/null
cd "$work/data/tasks/T1/workspace"
xargs -a "$work/changed.list" sh -c 'for f; do printf "changed %s\n" "\$\$" >>"\$f"; done' sh
sync
SH
chmod +x "$work/apply-setup.sh"
sync

echo "== apply_task (1,000 changed files, until the reply; the folder is deleted after it) vs cp of those files"
hyperfine $opts --export-json "$work/apply.json" \
  --prepare "'$work/apply-setup.sh'" \
  -n apply "'$op' apply '$work/data' T1 '$work/applyproj' >/dev/null" \
  --prepare sync \
  -n cp-1000 "cd '$ws' && xargs -a '$work/changed.list' cp --parents -t '$work/cpdest'"

python3 - "$work" <<'PY'
import json, statistics, sys
work = sys.argv[1]
times = {}
for name in ("prepare", "diff", "search", "apply"):
    for r in json.load(open(f"{work}/{name}.json"))["results"]:
        times[r["command"]] = (min(r["times"]), statistics.median(r["times"]))
rows = [
    ("prepare, isolated", "prepare", "cp-a-twice", 0.35),
    ("prepare, isolated", "prepare", "git-worktree", 0.8),
    ("diff, 1 % changed", "diff", "git-diff", 0.12),
    ("search_files, literal", "search-literal", "rg-literal", 1.2),
    ("search_files, regex", "search-regex", "rg-regex", 1.2),
    ("apply_task, 1,000 files", "apply", "cp-1000", 4.0),
]
print()
print(f"{'figure':26} {'ours min/median':>18} {'anchor':>13} {'anchor min/median':>18} {'ratio min/median':>17} {'target':>7}  reached")
for label, ours, anchor, target in rows:
    o, a = times[ours], times[anchor]
    rmin, rmed = o[0] / a[0], o[1] / a[1]
    ok = "yes" if rmed <= target else ("min only" if rmin <= target else "no")
    print(f"{label:26} {o[0]:8.3f} / {o[1]:7.3f} {anchor:>13} {a[0]:8.3f} / {a[1]:7.3f} {rmin:8.2f} / {rmed:6.2f} {target:7.2f}  {ok}")
PY

echo "== line diff"
"$build/bench/line_diff_bench" --benchmark_min_time=0.2
