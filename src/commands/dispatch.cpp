/*
 * Routes one command message from the page to its body through a fixed table of 27 entries, each
 * pairing a name with a main-thread or asynchronous flag and a handler. Most handlers are built
 * from small templates that read no argument, one text or one input record before calling the
 * body; the rest are written out for commands whose key is not "id" or that take two or three
 * arguments. Every handler turns either the first unreadable argument or the body's result into
 * one CommandReply, and `serve` does the same for an escaping exception. `dispatch_command` serves
 * main-thread entries at once and hands asynchronous ones to the runner; `run_command` reuses it
 * with a runner that runs the job in place.
 */
#include "commands/dispatch.h"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "commands/approval_commands.h"
#include "commands/command_args.h"
#include "commands/command_result.h"
#include "commands/model_catalog.h"
#include "commands/project_commands.h"
#include "commands/provider_commands.h"
#include "commands/review_commands.h"
#include "commands/role_commands.h"
#include "commands/task_commands.h"

namespace korvale {

namespace {

// A failed body becomes the rendered error chain, so lower-layer context reaches the page as one
// message.
CommandReply finish(CommandResult result) {
  if (!result) return CommandReply::failure(error_text(result.error()));
  return CommandReply::success(std::move(*result));
}

CommandReply rejected(const ArgError& error) {
  return CommandReply::failure(error.text());
}

// Each handler reads the arguments in the table's order, stops at the first
// that cannot be read, then runs the body.
using Handler = CommandReply (*)(const AppState&, const CommandArgs&);

// Commands taking no argument besides "ctx".
template <CommandResult (*Body)(const AppState&)>
CommandReply no_args(const AppState& ctx, const CommandArgs&) {
  // The argument object is not read at all, so no key of it can make these commands fail.
  return finish(Body(ctx));
}

// Commands taking one required text.
template <CommandResult (*Body)(const AppState&, const std::string&)>
CommandReply one_text(const AppState& ctx, const CommandArgs& args, std::string_view key) {
  // The key is a call argument rather than a template argument, so `by_id` and the wrappers for
  // "roleId" and "path" share this one body.
  auto value = args.text(key);
  if (!value) return rejected(value.error());
  return finish(Body(ctx, *value));
}

template <CommandResult (*Body)(const AppState&, const std::string&)>
CommandReply by_id(const AppState& ctx, const CommandArgs& args) {
  return one_text<Body>(ctx, args, "id");
}

// Commands taking one input record.
template <class Record, Result<Record> (*Read)(const nlohmann::json&),
          CommandResult (*Body)(const AppState&, const Record&)>
CommandReply with_input(const AppState& ctx, const CommandArgs& args) {
  // A missing "input" key fails as missing; a record the reader refuses fails with the reader's
  // own description under the key "input".
  auto input = args.input<Record>(Read);
  if (!input) return rejected(input.error());
  return finish(Body(ctx, *input));
}

// A `Handler` has no slot for a key, so each command whose single key is not "id" needs a named
// function fixing it.
CommandReply handle_list_role_versions(const AppState& ctx, const CommandArgs& args) {
  return one_text<list_role_versions>(ctx, args, "roleId");
}

CommandReply handle_add_project(const AppState& ctx, const CommandArgs& args) {
  return one_text<add_project>(ctx, args, "path");
}

CommandReply handle_send_message(const AppState& ctx, const CommandArgs& args) {
  // Arguments are read in this order and the first failure is replied, so when both are bad the
  // page hears about "id".
  auto id = args.text("id");
  if (!id) return rejected(id.error());
  auto text = args.text("text");
  if (!text) return rejected(text.error());
  return finish(send_message(ctx, *id, *text));
}

CommandReply handle_switch_role(const AppState& ctx, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return rejected(id.error());
  auto role_id = args.text("roleId");
  if (!role_id) return rejected(role_id.error());
  return finish(switch_role(ctx, *id, *role_id));
}

CommandReply handle_update_task_settings(const AppState& ctx, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return rejected(id.error());
  // Absent or null gives an empty optional, which is passed on unchanged to the body.
  auto model = args.optional_text("model");
  if (!model) return rejected(model.error());
  auto effort = args.optional_text("effort");
  if (!effort) return rejected(effort.error());
  return finish(update_task_settings(ctx, *id, *model, *effort));
}

CommandReply handle_apply_task(const AppState& ctx, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return rejected(id.error());
  auto force = args.boolean("force");
  if (!force) return rejected(force.error());
  return finish(apply_task(ctx, *id, *force));
}

CommandReply handle_resolve_approval(const AppState& ctx, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return rejected(id.error());
  auto approve = args.boolean("approve");
  if (!approve) return rejected(approve.error());
  return finish(resolve_approval(ctx, *id, *approve));
}

struct CommandEntry {
  std::string_view name;
  bool async;
  Handler handler;
};

// Names for the entry's async flag, so each table row reads as where it runs.
constexpr bool kMain = false;
constexpr bool kAsync = true;

// The array size must equal the number of rows; seven rows are asynchronous and twenty run on the
// main thread.
const std::array<CommandEntry, 27> kCommands = {{
    {"list_providers", kMain, no_args<list_providers>},
    {"save_provider", kMain, with_input<ProviderInput, provider_input_from_value, save_provider>},
    {"delete_provider", kMain, by_id<delete_provider>},
    {"test_provider", kAsync, by_id<test_provider>},
    {"fetch_models", kAsync,
     with_input<FetchModelsInput, fetch_models_input_from_value, fetch_models>},
    {"list_roles", kMain, no_args<list_roles>},
    {"save_role", kMain, with_input<RoleInput, role_input_from_value, save_role>},
    {"delete_role", kMain, by_id<delete_role>},
    {"list_role_versions", kMain, handle_list_role_versions},
    {"preview_prompt", kMain, with_input<PreviewInput, preview_input_from_value, preview_prompt>},
    {"list_projects", kMain, no_args<list_projects>},
    {"add_project", kMain, handle_add_project},
    {"remove_project", kAsync, by_id<remove_project>},
    {"list_tasks", kMain, no_args<list_tasks>},
    {"get_task_detail", kMain, by_id<get_task_detail>},
    {"create_task", kMain, with_input<TaskInput, task_input_from_value, create_task>},
    {"pause_task", kMain, by_id<pause_task>},
    {"resume_task", kMain, by_id<resume_task>},
    {"send_message", kMain, handle_send_message},
    {"switch_role", kMain, handle_switch_role},
    {"update_task_settings", kMain, handle_update_task_settings},
    {"get_task_diff", kAsync, by_id<get_task_diff>},
    {"apply_task", kAsync, handle_apply_task},
    {"discard_task", kAsync, by_id<discard_task>},
    {"delete_task", kAsync, by_id<delete_task>},
    {"resolve_approval", kMain, handle_resolve_approval},
    {"list_approvals", kMain, no_args<list_approvals>},
}};

// A linear search over the table; the first entry with an equal name wins, and an unknown name
// gives nullptr.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Runs one handler; an exception is a bug, but the page still gets its one
// reply instead of a call that never settles.
CommandReply serve(const CommandEntry& entry, const AppState& ctx, const nlohmann::json& args) {
  try {
    // The entry's name is the table's static text, and `args` outlives this call, so the
    // CommandArgs built here needs no copies.
    return entry.handler(ctx, CommandArgs(entry.name, args));
  } catch (const std::exception& error) {
    return CommandReply::failure(error.what());
  } catch (...) {
    // For a command named apply_task this gives "command apply_task failed unexpectedly".
    return CommandReply::failure(fmt::format("command {} failed unexpectedly", entry.name));
  }
}

}  // namespace

bool dispatch_command(const AppState& ctx, std::string_view name, const nlohmann::json& args,
                      ReplyFn reply, const AsyncRunner& run_async) {
  const CommandEntry* entry = find_command(name);
  // No reply is sent here; the caller decides how to reject the unknown name.
  if (entry == nullptr) return false;
  if (!entry->async) {
    reply(serve(*entry, ctx, args));
    return true;
  }
  // The job owns everything it uses: its own copy of the state, the
  // arguments and the reply channel.
  run_async([entry, ctx = clone_app_state(ctx), args, reply = std::move(reply)]() {
    // `entry` points into the static table, so it stays valid on the job; the arguments are also
    // read only here, so an argument error of an asynchronous command arrives through this later
    // reply.
    reply(serve(*entry, ctx, args));
  });
  // True is returned as soon as the job is handed off, before its reply has been sent.
  return true;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool is_async_command(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry != nullptr && entry->async;
}

CommandReply run_command(const AppState& ctx, std::string_view name, const nlohmann::json& args) {
  // The preset failure stays in place only when `dispatch_command` returns false, because the
  // reply callback is never called then.
  CommandReply result = CommandReply::failure(command_not_found_text(name));
  // Running each job in place means even asynchronous commands have set `result` before
  // `dispatch_command` returns, which is what makes capturing it by reference work.
  auto inline_runner = [](std::function<void()> job) { job(); };
  (void)dispatch_command(
      ctx, name, args, [&result](CommandReply reply) { result = std::move(reply); }, inline_runner);
  return result;
}

nlohmann::ordered_json reply_envelope(CommandReply reply) {
  nlohmann::ordered_json body;
  // Ordered JSON keeps insertion order, so "ok" always comes first; a failure gives {"ok": false,
  // "error": "Command x not found"} with no "value" key.
  body["ok"] = reply.ok;
  if (reply.ok) {
    body["value"] = std::move(reply.value);
  } else {
    body["error"] = std::move(reply.error);
  }
  return body;
}

}  // namespace korvale
