#pragma once
// A project folder standing where a job writes a file: a task that replaced a
// folder by a file (or a restore that brings back a file the task replaced by a
// folder). The job may take the folder away only when everything in it is
// something the same job removes, or when the whole folder is the task's.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvale {

// The listing keys of the files a job removes, in ascending byte order.
using RemovedKeys = std::vector<std::string>;

// Whether `removed` holds a file below the folder `key`: the folder is then
// one the job empties.
bool removes_below(const RemovedKeys& removed, std::string_view key);

// Checks the folder `leaf` of the open folder `parent_fd`, whose listing key is
// `key`: it may go when it holds nothing but files whose keys are in `removed`
// and folders (not ignored ones) holding no more than that. Anything else in it
// (another file, an ignored folder, a link, a special file) fails with
// "文件夹中有任务未改动的内容：{}" and the first such entry's key. With `remove`,
// the folder is also taken away: those files are unlinked and the folders
// removed, deepest first; nothing else is ever removed, so an entry that turns
// up meanwhile keeps its folder. A folder no longer there succeeds; other
// failures carry the operating system's text. Nothing is followed through a
// link.
[[nodiscard]] Result<void> clear_replaced_folder(int parent_fd, std::string_view leaf,
                                                 std::string_view key, const RemovedKeys& removed,
                                                 bool remove);

// Removes the folder `leaf` of the open folder `parent_fd` with everything in
// it, for a folder that is wholly a task's: files, links (the link itself,
// never what it points to), special files, ignored folders. Deepest first; an
// entry put in meanwhile that keeps a folder from going fails as above. A
// folder no longer there succeeds; nothing is followed through a link.
[[nodiscard]] Result<void> remove_whole_folder(int parent_fd, std::string_view leaf,
                                               std::string_view key);

}  // namespace korvale
