#pragma once
// The schema version a database file holds, read from its bytes alone.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvale {

// The `user_version` of the database file `file` as its next reader would see
// it: from the newest committed copy of the first page in the write-ahead log
// (`<file>-wal`) when the log holds one, else from the file's header. Files are
// only ever opened for reading, so the file, its log and the log's index stay as
// they are, byte for byte. Nothing when the file is missing, unreadable or no
// database: opening it says what is wrong. For a file no connection of this
// process has open: closing a descriptor of a file drops the process's POSIX
// locks on it, SQLite's included.
std::optional<std::int64_t> read_stored_version(const std::filesystem::path& file);

}  // namespace korvale
