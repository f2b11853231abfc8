// The version check before SQLite opens a file, with real files laid out
// beside the database the way links, damage and stray files leave them: every
// refusal leaves every file as it was, and nothing is ever waited on.

#include "db/stored_version.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using testing::exec;
using testing::RawDb;
using testing::scalar;
using testing::TempDir;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry below `root`: a file's bytes, a link's target, or its kind.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = entry.path().lexically_relative(root).string();
    const auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      entries[key] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      entries[key] = "file: " + read_bytes(entry.path());
    } else if (fs::is_directory(status)) {
      entries[key] = "folder";
    } else {
      entries[key] = "special";
    }
  }
  return entries;
}

// A database file and its write-ahead log as a writer killed after `sql`
// leaves them: version 2 and one row in the file, `sql` only in the log.
struct CrashedFiles {
  std::string main;
  std::string log;
};

CrashedFiles crashed_database(const fs::path& scratch, const std::string& sql) {
  const fs::path made = scratch / "made.sqlite3";
  RawDb raw(made);
  exec(raw.get(),
       "PRAGMA journal_mode = WAL; CREATE TABLE later (x TEXT); INSERT INTO later VALUES ('a'); "
       "PRAGMA user_version = 2; PRAGMA wal_checkpoint(TRUNCATE);");
  exec(raw.get(), sql);
  // Read while the writer still has the files open, as a crash leaves them.
  fs::path log = made;
  log += "-wal";
  return CrashedFiles{read_bytes(made), read_bytes(log)};
}

constexpr const char* kNewerInTheLog = "PRAGMA user_version = 4; INSERT INTO later VALUES ('b');";

struct LayoutCase {
  const char* name;
  // Lays the crashed files out below `dir`; returns the path to open.
  std::function<fs::path(const fs::path& dir, const CrashedFiles& files)> lay_out;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

fs::path plain(const fs::path& dir, const std::string& main, const std::string& log) {
  write_bytes(dir / "korvale.sqlite3", main);
  write_bytes(dir / "korvale.sqlite3-wal", log);
  return dir / "korvale.sqlite3";
}

std::string zeroed_header(std::string main) {
  std::fill(main.begin(), main.begin() + 100, '\0');
  return main;
}

class NewerVersionInTheLog : public ::testing::TestWithParam<LayoutCase> {
 protected:
  TempDir tmp_;
};

// A later release's version lives only in the log SQLite would read: the file
// is refused with that version before SQLite opens anything, and every file
// stays as it was, byte for byte, none added.
TEST_P(NewerVersionInTheLog, IsRefusedAndEveryFileStaysAsItWas) {
  const CrashedFiles files = crashed_database(tmp_.path(), kNewerInTheLog);
  ASSERT_GT(files.log.size(), 32u);
  const fs::path dir = tmp_.path() / "data";
  fs::create_directories(dir);
  const fs::path opened = GetParam().lay_out(dir, files);
  const auto before = snapshot(dir);

  auto version = read_stored_version(opened);
  ASSERT_TRUE(version) << error_text(version.error());
  EXPECT_EQ(*version, 4);
  auto db = open_database(opened);
  ASSERT_FALSE(db);
  EXPECT_EQ(error_text(db.error()),
            "数据库来自更新版本的 Korvale（数据库版本 4，本程序支持到版本 2），未作任何改动");
  EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NewerVersionInTheLog,
    ::testing::Values(LayoutCase{"BesideTheFile",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   return plain(dir, f.main, f.log);
                                 }},
                      // SQLite opens the file a link leads to, and the log beside that.
                      LayoutCase{"BesideTheLinksTarget",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   write_bytes(dir / "real" / "db.sqlite3", f.main);
                                   write_bytes(dir / "real" / "db.sqlite3-wal", f.log);
                                   fs::create_symlink("real/db.sqlite3", dir / "korvale.sqlite3");
                                   return dir / "korvale.sqlite3";
                                 }},
                      LayoutCase{"BehindALinkedFolderAndALinkToALink",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   write_bytes(dir / "real" / "db.sqlite3", f.main);
                                   write_bytes(dir / "real" / "db.sqlite3-wal", f.log);
                                   fs::create_directory_symlink(dir / "real", dir / "linked");
                                   fs::create_symlink("db.sqlite3", dir / "real" / "hop.sqlite3");
                                   fs::create_symlink("../linked/hop.sqlite3",
                                                      dir / "real" / "first.sqlite3");
                                   return dir / "linked" / "first.sqlite3";
                                 }},
                      // SQLite reads the first page from the log, whatever the file's
                      // header says.
                      LayoutCase{"WithAZeroedHeader",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   return plain(dir, zeroed_header(f.main), f.log);
                                 }},
                      LayoutCase{"WithAFileShorterThanItsHeader",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   return plain(dir, f.main.substr(0, 50), f.log);
                                 }},
                      // SQLite would start afresh and delete the log.
                      LayoutCase{"BesideAnEmptyFile",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   return plain(dir, "", f.log);
                                 }},
                      LayoutCase{"WithoutTheFile",
                                 [](const fs::path& dir, const CrashedFiles& f) {
                                   write_bytes(dir / "korvale.sqlite3-wal", f.log);
                                   return dir / "korvale.sqlite3";
                                 }}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// A newer log beside a link is no log of the database the link leads to:
// SQLite never reads it, so it neither refuses the database nor changes.
TEST(StoredVersion, AStaleLogBesideALinkIsNotTheDatabasesLog) {
  TempDir tmp;
  const CrashedFiles files = crashed_database(tmp.path(), kNewerInTheLog);
  const fs::path dir = tmp.path() / "data";
  fs::create_directories(dir / "real");
  {
    auto db = open_database(dir / "real" / "db.sqlite3");
    ASSERT_TRUE(db) << error_text(db.error());
  }
  fs::create_symlink("real/db.sqlite3", dir / "korvale.sqlite3");
  write_bytes(dir / "korvale.sqlite3-wal", files.log);

  auto version = read_stored_version(dir / "korvale.sqlite3");
  ASSERT_TRUE(version) << error_text(version.error());
  EXPECT_EQ(*version, 2);
  auto db = open_database(dir / "korvale.sqlite3");
  ASSERT_TRUE(db) << error_text(db.error());
  EXPECT_EQ(scalar(db->lock().handle(), "PRAGMA user_version"), "2");
  EXPECT_EQ(read_bytes(dir / "korvale.sqlite3-wal"), files.log);
}

// A damaged file whose log holds no first page: SQLite would refuse it only
// after opening the log (and folding it into the file on close), or, where the
// file ends inside its header, read zeros for the rest and take the file for
// a new database (version 0), to build the schema into. The check refuses it
// first, with SQLite's own words, and nothing changes.
TEST(StoredVersion, ADamagedFileIsRefusedBeforeSQLiteOpensItsLog) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    const char* sqlite_reads;  // the version SQLite reads from copies, or its error
  };
  const std::vector<Case> cases = {
      {"zeroed header", [](const std::string& main) { return zeroed_header(main); },
       "file is not a database"},
      {"shorter than its header", [](const std::string& main) { return main.substr(0, 50); }, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Only the table's page changes; the first page stays in the file.
    const CrashedFiles files = crashed_database(tmp.path(), "INSERT INTO later VALUES ('b');");
    const fs::path dir = tmp.path() / "data";
    const fs::path file = plain(dir, c.damage(files.main), files.log);
    const auto before = snapshot(dir);

    auto version = read_stored_version(file);
    ASSERT_FALSE(version);
    EXPECT_EQ(error_text(version.error()), "file is not a database");
    auto db = open_database(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(error_text(db.error()), "file is not a database");
    EXPECT_EQ(snapshot(dir), before);

    // What SQLite itself makes of copies of the two files.
    const fs::path copy = tmp.path() / "copy" / "korvale.sqlite3";
    plain(copy.parent_path(), c.damage(files.main), files.log);
    RawDb raw(copy);
    std::string read;
    char* message = nullptr;
    const int rc = sqlite3_exec(
        raw.get(), "PRAGMA user_version",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &read, &message);
    EXPECT_EQ(rc == SQLITE_OK ? read : std::string(message), c.sqlite_reads);
    sqlite3_free(message);
  }
}

// A FIFO where the file or its log should be: a clear refusal at once (an open
// for reading would wait for a writer forever), and the FIFO stays.
TEST(StoredVersion, AFifoIsRefusedWithoutWaiting) {
  for (const char* fifo : {"korvale.sqlite3-wal", "korvale.sqlite3"}) {
    SCOPED_TRACE(fifo);
    TempDir tmp;
    const fs::path file = tmp.path() / "korvale.sqlite3";
    if (std::string_view(fifo) != "korvale.sqlite3") {
      auto db = open_database(file);
      ASSERT_TRUE(db) << error_text(db.error());
    }
    ASSERT_EQ(mkfifo((tmp.path() / fifo).c_str(), 0600), 0);
    const auto before = snapshot(tmp.path());

    auto db = open_database(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(error_text(db.error()), "不是普通文件：" + (tmp.path() / fifo).string());
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
}

}  // namespace
}  // namespace korvale
