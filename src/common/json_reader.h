#pragma once
// The one way JSON text from outside the process is read. nlohmann's parser is
// iterative, but copying, comparing, dumping and a home-made tree's destructor
// all recurse once per nesting level, so a value nested a hundred thousand
// levels deep would overflow the stack long after it was accepted. Capping
// the depth when the text is read keeps every later walk over the value
// bounded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvale {

// The most arrays and objects that may be open at once in JSON text read
// from outside the process.
inline constexpr std::size_t kJsonNestingLimit = 128;

// "recursion limit exceeded at line {} column {}" for the first bracket of
// `text` (outside strings) that opens level `max_depth` + 1; the line and the
// column count from 1, the column in bytes. Empty when the text never nests
// that deep.
[[nodiscard]] std::optional<std::string> json_nesting_error(
    std::string_view text, std::size_t max_depth = kJsonNestingLimit);

namespace json_detail {

// Passes every event on to `inner` and stops the parse at the first array or
// object that would open one level more than the limit.
template <class J, class Sax>
class DepthLimitedSax {
 public:
  DepthLimitedSax(Sax& inner, std::size_t max_depth) : inner_(inner), max_depth_(max_depth) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(typename J::number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(typename J::number_unsigned_t value) {
    return inner_.number_unsigned(value);
  }
  bool number_float(typename J::number_float_t value, const typename J::string_t& literal) {
    return inner_.number_float(value, literal);
  }
  bool string(typename J::string_t& value) { return inner_.string(value); }
  bool binary(typename J::binary_t& value) { return inner_.binary(value); }
  bool start_object(std::size_t size) { return open() && inner_.start_object(size); }
  bool key(typename J::string_t& value) { return inner_.key(value); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) { return open() && inner_.start_array(size); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    return inner_.parse_error(position, last_token, error);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (depth_ == max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  Sax& inner_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace json_detail

// Feeds `text` to the SAX handler `sax` as `J::sax_parse` does (one value,
// only white space after it, no comments), but ends the parse at the first
// array or object nested deeper than `max_depth`. Returns whether the whole
// text was read; when the depth was the reason it was not, the error is the
// recursion message and the handler's state is left as it stopped.
template <class J = nlohmann::json, class Sax>
[[nodiscard]] Result<bool> sax_parse_bounded(std::string_view text, Sax& sax,
                                             std::size_t max_depth = kJsonNestingLimit) {
  json_detail::DepthLimitedSax<J, Sax> limited(sax, max_depth);
  const bool parsed = J::sax_parse(text.begin(), text.end(), &limited,
                                   nlohmann::json::input_format_t::json, true, false);
  if (limited.too_deep()) {
    std::optional<std::string> message = json_nesting_error(text, max_depth);
    return fail(message ? std::move(*message) : std::string("recursion limit exceeded"));
  }
  return parsed;
}

// Parses `text` as one JSON value with at most `max_depth` levels of
// nesting. A syntax error fails with the parser's own message (its
// `what()`, as `J::parse` would throw it); deeper nesting fails with
// "recursion limit exceeded at line {} column {}".
template <class J = nlohmann::json>
[[nodiscard]] Result<J> read_json(std::string_view text,
                                  std::size_t max_depth = kJsonNestingLimit) {
  J value;
  nlohmann::detail::json_sax_dom_parser<J> builder(value, true);
  try {
    auto parsed = sax_parse_bounded<J>(text, builder, max_depth);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The builder reports a syntax error by throwing, so getting here
    // unparsed would be a parser fault; say so rather than return half a value.
    if (!*parsed) return fail("EOF while parsing a value");
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  return value;
}

}  // namespace korvale
