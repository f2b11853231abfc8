#pragma once
// The one entry from the page into the core: a command name and its argument
// object in, exactly one reply out.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/async_runner.h"
#include "lib/app_state.h"

namespace korvale {

// The reply to one command message: the result value, or the message text
// with which the call is rejected.
struct CommandReply {
  bool ok = true;
  nlohmann::ordered_json value;  // success; null for commands without a value
  std::string error;             // failure

  static CommandReply success(nlohmann::ordered_json value) {
    return CommandReply{true, std::move(value), {}};
  }
  static CommandReply failure(std::string message) {
    return CommandReply{false, nullptr, std::move(message)};
  }
};

// The envelope both hosts give the page for a reply: {"ok": true, "value": …}
// or {"ok": false, "error": "…"}, keys in that order.
nlohmann::ordered_json reply_envelope(CommandReply reply);

// Receives the one reply of a command message.
using ReplyFn = std::function<void(CommandReply)>;

// Serves one command message. Returns false, without replying, when `name` is
// none of the 27 commands (the host then rejects the call with
// `command_not_found_text`). Otherwise returns true and calls `reply` exactly
// once: before returning for the twenty main-thread commands, or later on the
// job handed to `run_async` for the seven asynchronous ones, which read their
// arguments there and work on their own copy of `ctx`.
[[nodiscard]] bool dispatch_command(const AppState& ctx, std::string_view name,
                                    const nlohmann::json& args, ReplyFn reply,
                                    const AsyncRunner& run_async);

// "Command {name} not found", the rejection of an unknown command name.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// True when `name` is one of the seven commands that run off the main thread.
[[nodiscard]] bool is_async_command(std::string_view name);

// Serves one command to its end on the calling thread (asynchronous commands
// included) and returns its reply; an unknown name is rejected with
// `command_not_found_text`. For tests and simple hosts.
[[nodiscard]] CommandReply run_command(const AppState& ctx, std::string_view name,
                                       const nlohmann::json& args);

}  // namespace korvale
