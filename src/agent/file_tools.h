#pragma once
// The five file tools that a model may call in a task's workspace: list_files,
// read_file, search_files, write_file and edit_file. Every path the model names
// is confined to the workspace, and the ignored folders are neither listed,
// searched nor written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvale {

// What a file tool gives back: the text for the model's tool_result and the
// message of the run event of kind "file".
struct FileToolOutput {
  std::string result;
  std::string event_message;

  bool operator==(const FileToolOutput&) const = default;
};

// How a file is shown to the model: its path relative to `root` with "/"
// separators (invalid UTF-8 as U+FFFD), or the whole path when not below it.
[[nodiscard]] std::string display_path(const std::filesystem::path& root,
                                       const std::filesystem::path& full);

// Runs one file tool in the workspace `root`. Blocking; never cancelled.
// Reads go through a top-level dependency link (node_modules, .venv, venv) only
// when it is the kind preparation makes: here, with the project unknown, a link
// to a folder of the same name, whose parent then stands for the project; what
// is read must lie inside that folder's parent. Every other read must lie
// inside the workspace's real location, checked on what was actually opened.
// Writes resolve every name below the root without following a link.
[[nodiscard]] Result<FileToolOutput> run_file_tool(const std::filesystem::path& root,
                                                   std::string_view tool,
                                                   const nlohmann::json& input, bool may_write);

// As above, for a workspace prepared from the project folder `project` (the
// same folder in direct mode): a dependency link is read through only when it
// points at the project's own folder of that name and the workspace is not the
// project itself, and what is read must lie inside the project's real location.
[[nodiscard]] Result<FileToolOutput> run_file_tool(const std::filesystem::path& root,
                                                   const std::filesystem::path& project,
                                                   std::string_view tool,
                                                   const nlohmann::json& input, bool may_write);

// The blocking-pool job of one file tool call: owns its inputs, so it outlives
// the executor's borrowed values, and runs `run_file_tool` once when called
// (with the project when it is set).
struct FileToolJob {
  std::filesystem::path root;
  std::string tool;
  nlohmann::json input;
  bool may_write = false;
  std::optional<std::filesystem::path> project;  // none: not known to the caller

  [[nodiscard]] Result<FileToolOutput> operator()() const;
};

// Builds the job for one call from owned copies of its inputs.
[[nodiscard]] FileToolJob file_tool_job(std::filesystem::path root, std::string tool,
                                        nlohmann::json input, bool may_write);

// Builds the job for one call in a workspace prepared from `project`.
[[nodiscard]] FileToolJob file_tool_job(std::filesystem::path root, std::filesystem::path project,
                                        std::string tool, nlohmann::json input, bool may_write);

}  // namespace korvale
