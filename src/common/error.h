#pragma once
// The one error type of the core: a chain of messages, outermost context first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korvale {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Returns this error with `outer` put in front of the chain as its context.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message (empty for a default-constructed error).
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// A failed result with one message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Renders the chain outermost first, the parts joined by ": ".
std::string error_text(const Error& error);

}  // namespace korvale
