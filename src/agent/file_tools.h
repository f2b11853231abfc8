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

// The string at `key` of an object value; none for any other JSON.
[[nodiscard]] std::optional<std::string> json_str_field(const nlohmann::json& value,
                                                        std::string_view key);

// How a file is shown to the model: its path relative to `root` with "/"
// separators (invalid UTF-8 as U+FFFD), or the whole path when not below it.
[[nodiscard]] std::string display_path(const std::filesystem::path& root,
                                       const std::filesystem::path& full);

// Runs one file tool in the workspace `root`. Blocking; never cancelled.
[[nodiscard]] Result<FileToolOutput> run_file_tool(const std::filesystem::path& root,
                                                   std::string_view tool,
                                                   const nlohmann::json& input, bool may_write);

// The blocking-pool job of one file tool call: owns its inputs, so it outlives
// the executor's borrowed values, and runs `run_file_tool` once when called.
struct FileToolJob {
  std::filesystem::path root;
  std::string tool;
  nlohmann::json input;
  bool may_write = false;

  [[nodiscard]] Result<FileToolOutput> operator()() const;
};

// Builds the job for one call from owned copies of its inputs.
[[nodiscard]] FileToolJob file_tool_job(std::filesystem::path root, std::string tool,
                                        nlohmann::json input, bool may_write);

}  // namespace korvale
