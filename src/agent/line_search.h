#pragma once
// The matching rule of search_files: which lines of a text a search pattern
// matches. A line matches when RE2 finds the pattern anywhere in it (case
// significant unless the pattern sets (?i)); lines are those of the line model
// (split at "\n", a "\r" before it dropped). The regex engine only sees the
// lines that can match: text the pattern requires is looked for first.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

namespace korvale {

class LineSearch {
 public:
  // Compiles `pattern` in RE2's syntax; `ok()` tells whether it is valid.
  explicit LineSearch(const std::string& pattern);
  ~LineSearch();
  LineSearch(const LineSearch&) = delete;
  LineSearch& operator=(const LineSearch&) = delete;

  [[nodiscard]] bool ok() const { return exact_->ok(); }
  // RE2's text for an invalid pattern.
  [[nodiscard]] const std::string& error() const { return exact_->error(); }

  // Calls `found(number, line)` for each line of `text` (valid UTF-8) that
  // the pattern matches, in order and numbered from 1, while it returns true;
  // returns false when `found` ended the scan. The lines are exactly those
  // that matching each line alone finds, in linear time. `scratch` is working
  // space the caller may reuse across calls; safe to call from many threads.
  bool scan(std::string_view text, std::string& scratch,
            const std::function<bool(std::uint64_t, std::string_view)>& found) const;

 private:
  // A piece of text that a matching line holds, and how it is looked for.
  struct Atom;

  bool scan_lines(std::string_view text,
                  const std::function<bool(std::uint64_t, std::string_view)>& found) const;
  bool scan_whole(std::string_view text,
                  const std::function<bool(std::uint64_t, std::string_view)>& found) const;
  bool scan_hits(const Atom& atom, std::string_view text,
                 const std::function<std::string_view()>& lowered, bool confirm,
                 const std::function<bool(std::uint64_t, std::string_view)>& found) const;

  std::unique_ptr<RE2> exact_;     // the pattern as given, matched against one line
  std::unique_ptr<RE2> whole_;     // the pattern in multi-line mode, when it finds the same lines
  std::unique_ptr<Atom> literal_;  // the whole pattern, when it is plain text
  re2::FilteredRE2 filter_;
  std::vector<Atom> atoms_;      // empty: no prefilter
  int required_ = -1;            // the atom every matching line holds, if any
  bool folds_to_ascii_ = false;  // an atom holds "k" or "s", which non-ASCII letters fold to
};

}  // namespace korvale
