#pragma once
// What a command body gives the dispatcher: its reply value, or an error whose
// rendered chain (`error_text`) is the message the page shows.

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvale {

// Success holds the reply as JSON in the records' declared key order (null for
// commands without a value); a failure is either the command's own one-message
// refusal or an internal error chain from a lower layer.
using CommandResult = Result<nlohmann::ordered_json>;

}  // namespace korvale
