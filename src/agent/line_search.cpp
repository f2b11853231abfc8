#include "agent/line_search.h"

#include <algorithm>
#include <cstring>

namespace korvale {

namespace {

// More atoms than this cost more passes over each file than they save.
constexpr std::size_t kMaxAtoms = 16;

// Whether matching the whole text at once, in multi-line mode, finds every
// line that matching line by line finds. It does unless the pattern can tell
// a line's ends from the text's (\A, \z), can switch multi-line mode off, or
// quotes text (\Q…\E) that the scan below cannot see into. Deciding wrongly
// towards "no" only costs speed.
bool whole_text_scan_is_exact(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 < pattern.size()) {
        const char next = pattern[i + 1];
        if (next == 'A' || next == 'z' || next == 'Q') return false;
      }
      ++i;
      continue;
    }
    if (pattern[i] == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      for (std::size_t j = i + 2; j < pattern.size(); ++j) {
        const char flag = pattern[j];
        if (flag == '-') return false;
        if (!((flag >= 'a' && flag <= 'z') || (flag >= 'A' && flag <= 'Z'))) break;
      }
    }
  }
  return true;
}

// Whether RE2 reads `pattern` as the plain text it is: no byte with a meaning
// in its syntax, and no line end, which no line holds.
bool is_plain_text(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("\\.+*?()|[]{}^$\n\r") == std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// How common a byte is in source text, higher for more common: an atom is
// looked for by its least common byte, so that few places need a closer look.
int commonness(unsigned char c) {
  static constexpr std::string_view kByFrequency =
      "#98765432jqzx'<>*][}{:/k-1vw0ybg\"f;,=_.)(h\tpmudlcrsnioate\n ";
  if (c >= 'A' && c <= 'Z') return 0;  // rarer than any lower-case letter
  const std::size_t at = kByFrequency.find(static_cast<char>(c));
  if (at != std::string_view::npos) return static_cast<int>(at) + 2;
  return c >= 0x80 && c < 0xC0 ? static_cast<int>(kByFrequency.size()) / 2 : 1;
}

// Lower-cases ASCII letters, eight bytes at a time; other bytes are kept, so
// every offset stays where it was.
void ascii_lower(std::string_view in, std::string& out) {
  // g++ 12's library may hand the callback the new capacity rather than the
  // size asked for, so the size is taken from the input.
  const std::size_t size = in.size();
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, in.data() + i, sizeof word);
      const std::uint64_t low = word & ~kHigh;
      const std::uint64_t from_a = low + 0x3f3f3f3f3f3f3f3fULL;   // top bit: at least 'A'
      const std::uint64_t after_z = low + 0x2525252525252525ULL;  // top bit: above 'Z'
      word |= (from_a & ~after_z & ~word & kHigh) >> 2;
      std::memcpy(data + i, &word, sizeof word);
    }
    for (; i < size; ++i) {
      const char c = in[i];
      data[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return size;
  });
}

// Whether the text holds a letter outside ASCII whose lower case is an ASCII
// letter (KELVIN SIGN for "k", LATIN SMALL LETTER LONG S for "s"), which
// lower-casing ASCII alone would miss.
bool has_letter_folding_to_ascii(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos ||
         text.find("\xC5\xBF") != std::string_view::npos;
}

}  // namespace

struct LineSearch::Atom {
  enum class Kind {
    kExact,    // these bytes, in the text itself
    kLowered,  // these lower-case ASCII bytes, in any case
    kFolded,   // this text in any case, through RE2
  };
  Kind kind = Kind::kExact;
  std::string text;
  std::size_t rare = 0;         // the offset of the byte looked for first
  bool in_lowered = false;      // looked for in the text with ASCII lower-cased
  std::unique_ptr<RE2> folded;  // for kFolded

  Atom(Kind how, std::string bytes, const RE2::Options& options)
      : kind(how), text(std::move(bytes)) {
    if (kind == Kind::kFolded) {
      folded = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(text), options);
      return;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (commonness(static_cast<unsigned char>(text[i])) <
          commonness(static_cast<unsigned char>(text[rare]))) {
        rare = i;
      }
    }
    // In any case, a letter is looked for in the text with ASCII lower-cased
    // (made once per text); any other byte in the text as it is.
    in_lowered = kind == Kind::kLowered && text[rare] >= 'a' && text[rare] <= 'z';
  }

  // Whether the bytes at `at` are the atom's, in any case for kLowered.
  bool equals_at(const char* at) const {
    if (kind == Kind::kExact || in_lowered) return std::memcmp(at, text.data(), text.size()) == 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = at[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != text[i]) return false;
    }
    return true;
  }

  // The offset of the first occurrence at or after `from`, or npos. `lowered`
  // gives the text with ASCII lower-cased, made when first asked for.
  std::size_t find(std::string_view text_in, const std::function<std::string_view()>& lowered,
                   std::size_t from) const {
    if (kind == Kind::kFolded) {
      re2::StringPiece hit;
      if (!folded->Match(text_in, from, text_in.size(), RE2::UNANCHORED, &hit, 1)) {
        return std::string_view::npos;
      }
      return static_cast<std::size_t>(hit.data() - text_in.data());
    }
    const std::string_view hay = in_lowered ? lowered() : text_in;
    const std::size_t size = text.size();
    if (hay.size() < size || from > hay.size() - size) return std::string_view::npos;
    const char* base = hay.data();
    const std::size_t last = hay.size() - size + rare;  // the last place the rare byte can be
    for (std::size_t at = from + rare; at <= last;) {
      const void* seen = std::memchr(base + at, text[rare], last + 1 - at);
      if (seen == nullptr) break;
      const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(seen) - base);
      if (equals_at(base + pos - rare)) return pos - rare;
      at = pos + 1;
    }
    return std::string_view::npos;
  }
};

LineSearch::LineSearch(const std::string& pattern) {
  // RE2 matches in linear time, so no pattern can hang the job; like the
  // documented syntax it refuses look-around and back-references. Case is
  // significant unless the pattern itself sets (?i).
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_longest_match(false);
  options.set_posix_syntax(false);
  exact_ = std::make_unique<RE2>(pattern, options);
  if (!exact_->ok()) return;
  if (whole_text_scan_is_exact(pattern)) {
    auto whole = std::make_unique<RE2>("(?m)" + pattern, options);
    if (whole->ok()) whole_ = std::move(whole);
  }
  // Plain text matches where its bytes occur: no regex engine is needed.
  if (is_plain_text(pattern)) {
    literal_ = std::make_unique<Atom>(Atom::Kind::kExact, pattern, options);
    return;
  }

  // RE2's prefilter gives the atoms a match must contain, lower-cased, joined
  // by AND and OR; a text without them cannot match. It is worth a pass over
  // each file only when it rules something out.
  int id = 0;
  if (filter_.Add(pattern, options, &id) != RE2::NoError) return;
  std::vector<std::string> texts;
  filter_.Compile(&texts);
  std::vector<int> passing;
  filter_.AllPotentials({}, &passing);
  if (texts.empty() || !passing.empty() || texts.size() > kMaxAtoms) return;
  for (std::string& text : texts) {
    // Lower-casing ASCII equals RE2's lower-casing for ASCII letters, except
    // for the two non-ASCII letters checked per text; other atoms are compared
    // in any case by RE2 itself.
    Atom::Kind kind = Atom::Kind::kFolded;
    if (is_ascii(text)) kind = has_ascii_letter(text) ? Atom::Kind::kLowered : Atom::Kind::kExact;
    if (kind == Atom::Kind::kLowered && text.find_first_of("ks") != std::string::npos) {
      folds_to_ascii_ = true;
    }
    atoms_.emplace_back(kind, std::move(text), options);
  }
  // An atom is required when the filter fails without it alone; the best one
  // to look for is one searched for without RE2, then the longest.
  const auto better = [&](std::size_t a, std::size_t b) {
    const bool a_fast = atoms_[a].kind != Atom::Kind::kFolded;
    const bool b_fast = atoms_[b].kind != Atom::Kind::kFolded;
    if (a_fast != b_fast) return a_fast;
    return atoms_[a].text.size() > atoms_[b].text.size();
  };
  for (std::size_t j = 0; j < atoms_.size(); ++j) {
    std::vector<int> others;
    for (std::size_t k = 0; k < atoms_.size(); ++k) {
      if (k != j) others.push_back(static_cast<int>(k));
    }
    filter_.AllPotentials(others, &passing);
    if (!passing.empty()) continue;
    if (required_ < 0 || better(j, static_cast<std::size_t>(required_))) {
      required_ = static_cast<int>(j);
    }
  }
}

LineSearch::~LineSearch() = default;

bool LineSearch::scan(std::string_view text, std::string& scratch,
                      const std::function<bool(std::uint64_t, std::string_view)>& found) const {
  bool lowered_made = false;
  const std::function<std::string_view()> lowered = [&] {
    if (!lowered_made) {
      ascii_lower(text, scratch);
      lowered_made = true;
    }
    return std::string_view(scratch);
  };
  if (literal_) return scan_hits(*literal_, text, lowered, false, found);
  const bool filtered = !atoms_.empty() && !(folds_to_ascii_ && has_letter_folding_to_ascii(text));
  if (filtered) {
    if (atoms_.size() > 1 || required_ < 0) {
      // The whole file first: most files hold none of the atoms.
      if (required_ >= 0 && atoms_[static_cast<std::size_t>(required_)].find(text, lowered, 0) ==
                                std::string_view::npos) {
        return true;
      }
      std::vector<int> present;
      for (std::size_t j = 0; j < atoms_.size(); ++j) {
        if (static_cast<int>(j) == required_ ||
            atoms_[j].find(text, lowered, 0) != std::string_view::npos) {
          present.push_back(static_cast<int>(j));
        }
      }
      std::vector<int> passing;
      filter_.AllPotentials(present, &passing);
      if (passing.empty()) return true;
    }
    if (required_ >= 0) {
      return scan_hits(atoms_[static_cast<std::size_t>(required_)], text, lowered, true, found);
    }
  }
  // "$" before a line's dropped "\r" would not match in the whole text.
  if (whole_ && std::memchr(text.data(), '\r', text.size()) == nullptr) {
    return scan_whole(text, found);
  }
  return scan_lines(text, found);
}

// Each line alone through RE2.
bool LineSearch::scan_lines(
    std::string_view text,
    const std::function<bool(std::uint64_t, std::string_view)>& found) const {
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line =
        text.substr(start, feed == std::string_view::npos ? feed : feed - start);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    ++number;
    if (RE2::PartialMatch(line, *exact_) && !found(number, line)) return false;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return true;
}

// Line by line, each match call costs a fixed overhead (a lock and the
// engine's set-up), which dominates a search of many small files; so one
// multi-line search runs over the whole text, and each line it lands on is
// confirmed by matching the line alone. Every line that matches alone also
// matches at the same place in the whole text ("^", "$" and "\b" see a line
// feed where the line ends), so the first hit at or after a line's start is
// never past a matching line.
bool LineSearch::scan_whole(
    std::string_view text,
    const std::function<bool(std::uint64_t, std::string_view)>& found) const {
  std::uint64_t number = 1;  // of the line that starts at `counted`
  std::size_t counted = 0;
  std::size_t pos = 0;
  re2::StringPiece hit;
  while (pos < text.size()) {
    if (!whole_->Match(text, pos, text.size(), RE2::UNANCHORED, &hit, 1)) break;
    const std::size_t at = static_cast<std::size_t>(hit.data() - text.data());
    std::size_t start = at;
    while (start > pos && text[start - 1] != '\n') --start;
    // A hit after the final line feed lies on no line.
    if (start == text.size()) break;
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    number +=
        static_cast<std::uint64_t>(std::count(text.begin() + counted, text.begin() + start, '\n'));
    counted = start;
    const std::string_view line = text.substr(start, end - start);
    if (RE2::PartialMatch(line, *exact_) && !found(number, line)) return false;
    pos = end + 1;
  }
  return true;
}

// The lines that hold `atom`, found by looking for it alone: every matching
// line holds it, so a line without it is never given to the regex engine.
// Each line is looked at once, whatever the number of hits in it. With
// `confirm` the line must also match the pattern; without, holding the atom
// is matching (plain text without line ends).
bool LineSearch::scan_hits(
    const Atom& atom, std::string_view text, const std::function<std::string_view()>& lowered,
    bool confirm, const std::function<bool(std::uint64_t, std::string_view)>& found) const {
  std::uint64_t number = 1;  // of the line that starts at `counted`
  std::size_t counted = 0;
  std::size_t pos = 0;  // always a line's start
  const char* base = text.data();
  while (pos < text.size()) {
    const std::size_t hit = atom.find(text, lowered, pos);
    if (hit == std::string_view::npos) break;
    const void* feed_before = ::memrchr(base + pos, '\n', hit - pos);
    const std::size_t start =
        feed_before == nullptr
            ? pos
            : static_cast<std::size_t>(static_cast<const char*>(feed_before) - base) + 1;
    const void* feed_after = std::memchr(base + hit, '\n', text.size() - hit);
    const std::size_t end =
        feed_after == nullptr
            ? text.size()
            : static_cast<std::size_t>(static_cast<const char*>(feed_after) - base);
    number +=
        static_cast<std::uint64_t>(std::count(text.begin() + counted, text.begin() + start, '\n'));
    counted = start;
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if ((!confirm || RE2::PartialMatch(line, *exact_)) && !found(number, line)) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace korvale
