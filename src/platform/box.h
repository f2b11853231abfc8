#pragma once
// A box for a command the user has not approved, made of the kernel's
// namespaces by bubblewrap (`bwrap`) and finished inside by korvale-boxinit:
// its own user, mount, process, IPC, network (loopback only) and host-name
// namespaces, a new session without a controlling terminal, the whole file
// system read-only but for the folders a BoxPlan names, /tmp and /var/tmp the
// plan's own, private /run and /dev/shm, the display, the session and system
// buses, the agents, the user's keys and credential files hidden, and Landlock
// as a second layer. Everything started in the box ends when its shell ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvale {

// What a boxed command may change.
struct BoxPlan {
  // Folders it writes to (the workspace, the task's temporary and cache
  // folders); each must exist.
  std::vector<std::filesystem::path> writable = {};
  // Paths within those that stay read-only (a project's .git).
  std::vector<std::filesystem::path> read_only = {};
  // Folders it may change only in a private layer, discarded when the command
  // ends (a project's dependency folders); missing ones are left out.
  std::vector<std::filesystem::path> layered = {};
  // The folders seen at /tmp and at /var/tmp, kept from one command to the
  // next; none gives each command an empty private one.
  std::filesystem::path temp = {};
  std::filesystem::path var_temp = {};
  // Further paths hidden (emptied, or /dev/null for a file), with their links
  // resolved; missing ones are left out.
  std::vector<std::filesystem::path> hidden = {};

  bool operator==(const BoxPlan&) const = default;
};

// The executable that finishes the box from inside: beside the running
// program, else in the installed helper folder. None when neither holds it.
[[nodiscard]] std::optional<std::filesystem::path> box_helper_path();

// True when a box can be made here: bwrap and the helper are found, the kernel
// offers Landlock and a trial box runs. Asked once per process; false means
// every command must be approved.
[[nodiscard]] bool box_available();

// The full command line that runs `/bin/sh -c command` in `working_dir`
// inside the box `plan` describes: bwrap's options, then the helper and the
// shell. Paths with a NUL byte are refused, with the system's text. Every
// folder the plan names is taken with its links resolved and left out where
// that lies at or below a hidden path; the hides come after every bind, so no
// bind can show again what they hide.
[[nodiscard]] Result<std::vector<std::string>> box_command_line(
    const BoxPlan& plan, const std::filesystem::path& working_dir, const std::string& command);

// True for an environment entry ("NAME=value") that leads to the user's
// session (the display, the buses, the agents, the runtime folder) and is
// left out of a boxed command's environment.
[[nodiscard]] bool is_session_variable(std::string_view entry);

// True for an environment entry whose name holds KEY, SECRET, TOKEN, PASSWORD
// or CREDENTIAL in any case (GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY, …): it is
// left out of a boxed command's environment too.
[[nodiscard]] bool is_secret_variable(std::string_view entry);

// The line korvale-boxinit adds to a boxed command's standard error, after
// the command ended, for each layered folder the command changed: this text,
// the folder's path and a line feed. Those changes are gone with the box.
inline constexpr std::string_view kDiscardedLayerMark = "\x1ekorvale-boxinit: discarded ";

}  // namespace korvale
