#include "db/stored_version.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/file_ops.h"

namespace korvale {
namespace {

constexpr std::string_view kHeaderMagic{"SQLite format 3\0", 16};
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kUserVersionOffset = 60;

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit picks the checksums' byte order
constexpr std::uint32_t kWalFormat = 3007000;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t little_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[3]} << 24) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[1]} << 8) | std::uint32_t{bytes[0]};
}

std::int64_t user_version_of(const unsigned char* page) {
  // Stored as a signed 32-bit number.
  return static_cast<std::int32_t>(big_endian(page + kUserVersionOffset));
}

// The log's running checksum: two sums over pairs of 32-bit words, continued
// from frame to frame.
struct WalChecksum {
  bool big = false;
  std::uint32_t s0 = 0;
  std::uint32_t s1 = 0;

  void add(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint32_t x0 = big ? big_endian(bytes + i) : little_endian(bytes + i);
      const std::uint32_t x1 = big ? big_endian(bytes + i + 4) : little_endian(bytes + i + 4);
      s0 += x0 + s1;
      s1 += x1 + s0;
    }
  }
  bool matches(const unsigned char* stored) const {
    return big_endian(stored) == s0 && big_endian(stored + 4) == s1;
  }
};

// The user_version in the newest committed first page of the log, as the
// log's own recovery reads it: frames count up to the first whose salts or
// checksum do not follow, and a page counts once a commit frame ends its
// transaction. Nothing when the log holds none; a failure is a failed read.
Result<std::optional<std::int64_t>> version_in_log(int log) {
  std::array<unsigned char, kWalHeaderSize> header{};
  auto read = read_at(log, 0, header);
  if (!read) return fail(read.error());
  if (*read != header.size()) return std::nullopt;
  const std::uint32_t magic = big_endian(header.data());
  if ((magic & ~1u) != kWalMagic || big_endian(header.data() + 4) != kWalFormat) {
    return std::nullopt;
  }
  const std::uint32_t page_size = big_endian(header.data() + 8);
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::nullopt;
  }
  WalChecksum checksum{.big = (magic & 1u) != 0};
  checksum.add(header.data(), 24);
  if (!checksum.matches(header.data() + 24)) return std::nullopt;

  std::optional<std::int64_t> committed, pending;
  std::vector<unsigned char> frame(kFrameHeaderSize + page_size);
  for (std::uint64_t offset = kWalHeaderSize;; offset += frame.size()) {
    auto got = read_at(log, offset, frame);
    if (!got) return fail(got.error());
    if (*got != frame.size()) break;
    const std::uint32_t page_number = big_endian(frame.data());
    if (page_number == 0 || std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0) break;
    checksum.add(frame.data(), 8);
    checksum.add(frame.data() + kFrameHeaderSize, page_size);
    if (!checksum.matches(frame.data() + 16)) break;
    if (page_number == 1) pending = user_version_of(frame.data() + kFrameHeaderSize);
    // A commit frame carries the database's size in pages after the commit.
    if (big_endian(frame.data() + 4) != 0 && pending) committed = pending;
  }
  return committed;
}

// Opens `path` as open_regular_for_reading does, the path added to a failure.
Result<std::optional<UniqueFd>> open_part(const std::filesystem::path& path) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return fail(fmt::format("{}：{}", error_text(opened.error()), path.native()));
  return opened;
}

}  // namespace

Result<std::optional<std::int64_t>> read_stored_version(const std::filesystem::path& file) {
  // SQLite opens the file the links lead to, and its log beside that.
  auto resolved = resolve_links(file);
  if (!resolved) return fail(resolved.error());
  auto main = open_part(*resolved);
  if (!main) return fail(main.error());
  std::filesystem::path log_path = *resolved;
  log_path += "-wal";
  auto log = open_part(log_path);
  if (!log) return fail(log.error());

  if (*log) {
    auto logged = version_in_log((*log)->get());
    if (!logged) return fail(fmt::format("{}：{}", error_text(logged.error()), log_path.native()));
    if (*logged) return logged;
  }
  if (!*main) return std::nullopt;
  std::array<unsigned char, kHeaderSize> header{};
  auto read = read_at((*main)->get(), 0, header);
  if (!read) return fail(fmt::format("{}：{}", error_text(read.error()), resolved->native()));
  if (*read == 0) return std::nullopt;
  // SQLite reads the first page from the file now: without the header (a
  // short read counts as zeros) it refuses the file the same way, but only
  // after it has opened the log and made its index.
  if (*read != header.size() ||
      std::memcmp(header.data(), kHeaderMagic.data(), kHeaderMagic.size()) != 0) {
    return fail(sqlite3_errstr(SQLITE_NOTADB));
  }
  return user_version_of(header.data());
}

}  // namespace korvale
