#include "workspace/line_diff.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace korvale {
namespace {

constexpr std::size_t kContext = 3;

// Myers' linear-space divide and conquer over interned lines. Marks the lines
// that a shortest edit script deletes from `a` and inserts into `b`.
class Myers {
 public:
  Myers(const std::vector<int>& a, const std::vector<int>& b, std::vector<bool>& deleted,
        std::vector<bool>& inserted)
      : a_(a),
        b_(b),
        deleted_(deleted),
        inserted_(inserted),
        offset_(static_cast<long>(b.size()) + 1),
        forward_(a.size() + b.size() + 3),
        backward_(a.size() + b.size() + 3) {}

  void run(long x_lo, long x_hi, long y_lo, long y_hi) {
    // Common prefix and suffix never need a search.
    while (x_lo < x_hi && y_lo < y_hi && a_[x_lo] == b_[y_lo]) ++x_lo, ++y_lo;
    while (x_lo < x_hi && y_lo < y_hi && a_[x_hi - 1] == b_[y_hi - 1]) --x_hi, --y_hi;
    if (x_lo == x_hi) {
      for (long y = y_lo; y < y_hi; ++y) inserted_[y] = true;
      return;
    }
    if (y_lo == y_hi) {
      for (long x = x_lo; x < x_hi; ++x) deleted_[x] = true;
      return;
    }
    long x_mid = 0, y_mid = 0;
    middle(x_lo, x_hi, y_lo, y_hi, x_mid, y_mid);
    run(x_lo, x_mid, y_lo, y_mid);
    run(x_mid, x_hi, y_mid, y_hi);
  }

 private:
  long& fwd(long diagonal) { return forward_[static_cast<std::size_t>(diagonal + offset_)]; }
  long& bwd(long diagonal) { return backward_[static_cast<std::size_t>(diagonal + offset_)]; }

  // A point on a shortest path from (x_lo, y_lo) to (x_hi, y_hi) that splits its
  // edits in half: the forward and backward searches grow one edit at a time
  // until their frontiers meet on a diagonal (x - y).
  void middle(long x_lo, long x_hi, long y_lo, long y_hi, long& x_mid, long& y_mid) {
    const long d_min = x_lo - y_hi, d_max = x_hi - y_lo;
    const long f_mid = x_lo - y_lo, b_mid = x_hi - y_hi;
    long f_min = f_mid, f_max = f_mid, b_min = b_mid, b_max = b_mid;
    const bool odd = ((f_mid - b_mid) & 1) != 0;
    fwd(f_mid) = x_lo;
    bwd(b_mid) = x_hi;
    for (;;) {
      // Widen the forward frontier by one diagonal on each side, fencing it.
      if (f_min > d_min)
        fwd(--f_min - 1) = -1;
      else
        ++f_min;
      if (f_max < d_max)
        fwd(++f_max + 1) = -1;
      else
        --f_max;
      for (long d = f_max; d >= f_min; d -= 2) {
        const long lo = fwd(d - 1), hi = fwd(d + 1);
        long x = lo >= hi ? lo + 1 : hi;
        long y = x - d;
        while (x < x_hi && y < y_hi && a_[x] == b_[y]) ++x, ++y;
        fwd(d) = x;
        if (odd && b_min <= d && d <= b_max && bwd(d) <= x) {
          x_mid = x, y_mid = y;
          return;
        }
      }
      if (b_min > d_min)
        bwd(--b_min - 1) = kFar;
      else
        ++b_min;
      if (b_max < d_max)
        bwd(++b_max + 1) = kFar;
      else
        --b_max;
      for (long d = b_max; d >= b_min; d -= 2) {
        const long lo = bwd(d - 1), hi = bwd(d + 1);
        long x = lo < hi ? lo : hi - 1;
        long y = x - d;
        while (x > x_lo && y > y_lo && a_[x - 1] == b_[y - 1]) --x, --y;
        bwd(d) = x;
        if (!odd && f_min <= d && d <= f_max && x <= fwd(d)) {
          x_mid = x, y_mid = y;
          return;
        }
      }
    }
  }

  static constexpr long kFar = std::numeric_limits<long>::max();

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool>& deleted_;
  std::vector<bool>& inserted_;
  long offset_;
  std::vector<long> forward_;
  std::vector<long> backward_;
};

// Writes a hunk range: "start" for one line, "start,count" otherwise, where an
// empty range starts at the line before it.
std::string range(std::size_t before, std::size_t count) {
  if (count == 1) return fmt::format("{}", before + 1);
  return fmt::format("{},{}", count == 0 ? before : before + 1, count);
}

bool has_ending(std::string_view line) {
  return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<LineOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines) {
  // Intern the lines so that the search compares integers.
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines)
      out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> a_all = intern(old_lines);
  const std::vector<int> b_all = intern(new_lines);

  // A line without any equal on the other side is an edit in every script, so
  // leaving it out of the search keeps the result minimal and the search short.
  std::vector<int> in_a(ids.size(), 0), in_b(ids.size(), 0);
  for (int id : a_all) in_a[static_cast<std::size_t>(id)] = 1;
  for (int id : b_all) in_b[static_cast<std::size_t>(id)] = 1;
  std::vector<int> a, b;
  std::vector<std::size_t> a_index, b_index;
  for (std::size_t i = 0; i < a_all.size(); ++i) {
    if (in_b[static_cast<std::size_t>(a_all[i])]) a.push_back(a_all[i]), a_index.push_back(i);
  }
  for (std::size_t j = 0; j < b_all.size(); ++j) {
    if (in_a[static_cast<std::size_t>(b_all[j])]) b.push_back(b_all[j]), b_index.push_back(j);
  }

  std::vector<bool> deleted(a.size(), false), inserted(b.size(), false);
  Myers(a, b, deleted, inserted)
      .run(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));

  std::vector<bool> old_deleted(a_all.size(), true), new_inserted(b_all.size(), true);
  for (std::size_t i = 0; i < a.size(); ++i) old_deleted[a_index[i]] = deleted[i];
  for (std::size_t j = 0; j < b.size(); ++j) new_inserted[b_index[j]] = inserted[j];

  std::vector<LineOp> ops;
  ops.reserve(a_all.size() + b_all.size());
  std::size_t i = 0, j = 0;
  while (i < a_all.size() || j < b_all.size()) {
    if (i < a_all.size() && old_deleted[i]) {
      ops.push_back(LineOp::kDelete), ++i;
    } else if (j < b_all.size() && new_inserted[j]) {
      ops.push_back(LineOp::kInsert), ++j;
    } else {
      ops.push_back(LineOp::kKeep), ++i, ++j;
    }
  }
  return ops;
}

UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  const auto ops = diff_lines(old_lines, new_lines);

  UnifiedDiff result;
  // Line positions before each op, so that a hunk knows where it starts.
  std::vector<std::size_t> old_at(ops.size() + 1), new_at(ops.size() + 1);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    old_at[k + 1] = old_at[k] + (ops[k] != LineOp::kInsert ? 1 : 0);
    new_at[k + 1] = new_at[k] + (ops[k] != LineOp::kDelete ? 1 : 0);
    if (ops[k] == LineOp::kInsert) ++result.additions;
    if (ops[k] == LineOp::kDelete) ++result.deletions;
  }

  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k] == LineOp::kKeep) ++k;
    if (k == ops.size()) break;
    const std::size_t begin = k >= kContext ? k - kContext : 0;
    // Extend over changes separated by at most 2 * kContext unchanged lines.
    std::size_t last_change = k;
    std::size_t scan = k + 1;
    while (scan < ops.size()) {
      if (ops[scan] != LineOp::kKeep) {
        last_change = scan++;
        continue;
      }
      std::size_t run_end = scan;
      while (run_end < ops.size() && ops[run_end] == LineOp::kKeep) ++run_end;
      if (run_end == ops.size() || run_end - scan > 2 * kContext) break;
      scan = run_end;
    }
    const std::size_t end = std::min(ops.size(), last_change + 1 + kContext);

    if (result.text.empty()) {
      result.text += fmt::format("--- a/{}\n+++ b/{}\n", path, path);
    }
    result.text += fmt::format("@@ -{} +{} @@\n", range(old_at[begin], old_at[end] - old_at[begin]),
                               range(new_at[begin], new_at[end] - new_at[begin]));
    for (std::size_t h = begin; h < end; ++h) {
      const std::string_view line =
          ops[h] == LineOp::kInsert ? new_lines[new_at[h]] : old_lines[old_at[h]];
      result.text += static_cast<char>(ops[h]);
      result.text += line;
      if (!has_ending(line)) result.text += "\n\\ No newline at end of file\n";
    }
    k = end;
  }
  return result;
}

}  // namespace korvale
