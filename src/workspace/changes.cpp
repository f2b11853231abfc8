#include "workspace/changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "workspace/line_diff.h"
#include "workspace/tree.h"

namespace korvale {
namespace {

class ReadFd {
 public:
  explicit ReadFd(const std::filesystem::path& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads up to `size` bytes; false on a read error.
bool read_fully(int fd, char* out, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool stat_size(const std::filesystem::path& path, off_t& size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  return true;
}

FileChange make_change(const std::string& path, const char* status,
                       const std::optional<std::string>& old_text,
                       const std::optional<std::string>& new_text) {
  FileChange change;
  change.path = path;
  change.status = status;
  if (!old_text || !new_text) {
    change.binary = true;
    return change;
  }
  UnifiedDiff diff = unified_diff(*old_text, *new_text, path);
  change.diff = std::move(diff.text);
  change.additions = diff.additions;
  change.deletions = diff.deletions;
  return change;
}

}  // namespace

bool files_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  off_t size_a = 0, size_b = 0;
  if (!stat_size(a, size_a) || !stat_size(b, size_b)) return false;
  if (size_a != size_b) return false;

  ReadFd fa(a), fb(b);
  if (!fa.valid() || !fb.valid()) return fa.valid() == fb.valid();
  constexpr std::size_t kChunk = 1 << 16;
  std::vector<char> buf_a(kChunk), buf_b(kChunk);
  for (;;) {
    std::size_t got_a = 0, got_b = 0;
    const bool ok_a = read_fully(fa.get(), buf_a.data(), kChunk, got_a);
    const bool ok_b = read_fully(fb.get(), buf_b.data(), kChunk, got_b);
    if (!ok_a || !ok_b) return ok_a == ok_b;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a < kChunk) return true;
  }
}

std::optional<std::string> read_diff_text(const std::filesystem::path& path) {
  ReadFd fd(path);
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDiffBytes) return std::nullopt;
  // One byte more than the stat gave tells a file that grew since; the limit
  // holds for what is actually read.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  if (!read_fully(fd.get(), text.data(), text.size(), got) ||
      got > static_cast<std::size_t>(st.st_size)) {
    return std::nullopt;
  }
  text.resize(got);
  if (std::string_view(text).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

Result<std::vector<FileChange>> compute_changes(const std::filesystem::path& old_root,
                                                const std::filesystem::path& new_root) {
  auto old_listing = list_tree(old_root);
  if (!old_listing) return fail(old_listing.error());
  auto new_listing = list_tree(new_root);
  if (!new_listing) return fail(new_listing.error());

  std::vector<FileChange> changes;
  const Listing& olds = *old_listing;
  const Listing& news = *new_listing;
  std::size_t i = 0, j = 0;
  while (i < olds.size() || j < news.size()) {
    if (j == news.size() || (i < olds.size() && olds[i] < news[j])) {
      changes.push_back(make_change(olds[i], "deleted", read_diff_text(old_root / olds[i]), ""));
      ++i;
    } else if (i == olds.size() || news[j] < olds[i]) {
      changes.push_back(make_change(news[j], "added", "", read_diff_text(new_root / news[j])));
      ++j;
    } else {
      const std::filesystem::path old_file = old_root / olds[i];
      const std::filesystem::path new_file = new_root / news[j];
      if (!files_equal(old_file, new_file)) {
        changes.push_back(
            make_change(olds[i], "modified", read_diff_text(old_file), read_diff_text(new_file)));
      }
      ++i, ++j;
    }
  }
  return changes;
}

bool is_conflict(const std::filesystem::path& project_root, const std::filesystem::path& base_root,
                 const FileChange& change) {
  const std::filesystem::path project_file = project_root / change.path;
  const std::filesystem::path base_file = base_root / change.path;
  struct stat st {};
  const bool in_project = stat(project_file.c_str(), &st) == 0;
  const bool in_base = stat(base_file.c_str(), &st) == 0;
  if (in_project != in_base) return true;
  if (!in_project) return false;
  return !files_equal(project_file, base_file);
}

std::vector<std::string> collect_conflicts(const std::vector<FileChange>& changes,
                                           const std::filesystem::path& project_root,
                                           const std::filesystem::path& base_root) {
  std::vector<std::string> conflicts;
  for (const FileChange& change : changes) {
    if (is_conflict(project_root, base_root, change)) conflicts.push_back(change.path);
  }
  return conflicts;
}

Result<TaskDiff> diff_workspace(std::filesystem::path base, std::filesystem::path workspace,
                                std::filesystem::path project, bool isolated) {
  auto changes = compute_changes(base, workspace);
  if (!changes) return fail(changes.error());
  TaskDiff diff;
  diff.files = std::move(*changes);
  if (isolated) diff.conflicts = collect_conflicts(diff.files, project, base);
  return diff;
}

std::string task_diff_to_json(const TaskDiff& diff) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileChange& change : diff.files) {
    nlohmann::ordered_json file;
    file["path"] = change.path;
    file["status"] = change.status;
    file["binary"] = change.binary;
    file["diff"] = change.diff;
    file["additions"] = change.additions;
    file["deletions"] = change.deletions;
    files.push_back(std::move(file));
  }
  nlohmann::ordered_json out;
  out["files"] = std::move(files);
  out["conflicts"] = diff.conflicts;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvale
