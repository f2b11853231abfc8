#pragma once
// The schema version a database file holds, read from its bytes alone.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace korvale {

// The `user_version` of the database file `file` as SQLite, opening it next,
// would see it. Links are followed as SQLite follows them, so the file and
// its write-ahead log are those beside the link's target. The version comes
// from the newest committed copy of the first page in the log (`<file>-wal`)
// when the log holds one, whatever the file's own header says (SQLite reads
// that page from the log), else from the file's header. A log beside a file
// that is empty or missing, which SQLite would delete, counts too: its
// version is what would be lost. Files are only ever opened for reading and
// never waited on, so the file, its log and the log's index stay as they are,
// byte for byte.
//
// Nothing when there is no such file or it is empty (SQLite makes a new
// database of it). Fails with SQLite's own "file is not a database" when the
// file has bytes but no database header and the log holds no first page, with
// "不是普通文件：{path}" when the file or its log is there but is no regular
// file (a FIFO, a folder), and with the operating system's text and the path
// when one cannot be read.
//
// For a file no connection of this process has open: closing a descriptor of
// a file drops the process's POSIX locks on it, SQLite's included.
[[nodiscard]] Result<std::optional<std::int64_t>> read_stored_version(
    const std::filesystem::path& file);

}  // namespace korvale
