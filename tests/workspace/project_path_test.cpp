/*
 * Checks that check_project_path accepts a project folder that is still a real folder, or that has
 * vanished, but refuses it once any component of the path is a symbolic link. Each case builds
 * root/mono/pkg and root/elsewhere/pkg in a fresh temporary folder, then lets its arrange function
 * rearrange them. It then checks the result and, on refusal, the exact message that names the
 * project path.
 */
#include "workspace/project_path.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "workspace/temp_tree.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// How the path `root/mono/pkg` looks when it is checked.
struct PlaceCase {
  const char* name;
  void (*arrange)(const fs::path& root);
  bool moved;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckProjectPathTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CheckProjectPathTest, RefusesALinkAnywhereOnThePath) {
  TempDir tmp;
  // The temporary path is canonicalized first, so a link inside the temp location itself cannot
  // make every case fail.
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "mono/pkg/index.js", "x");
  fs::create_directories(root / "elsewhere/pkg");
  GetParam().arrange(root);
  const fs::path project = root / "mono/pkg";
  auto checked = check_project_path(project);
  if (!GetParam().moved) {
    EXPECT_TRUE(checked) << error_text(checked.error());
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_EQ(error_text(checked.error()),
            "项目路径已指向别处（路径上出现了符号链接）：" + project.string());
}

INSTANTIATE_TEST_SUITE_P(
    Places, CheckProjectPathTest,
    ::testing::Values(
        PlaceCase{"AsAdded", [](const fs::path&) {}, false},
        PlaceCase{"FolderMadeAgain",
                  [](const fs::path& root) {
                    // A folder removed and made again at the same path is still accepted; a
                    // recreated folder does not count as moved.
                    fs::remove_all(root / "mono/pkg");
                    fs::create_directory(root / "mono/pkg");
                  },
                  false},
        PlaceCase{"Gone", [](const fs::path& root) { fs::remove_all(root / "mono/pkg"); }, false},
        PlaceCase{"ProjectSwappedForALink",
                  [](const fs::path& root) {
                    fs::remove_all(root / "mono/pkg");
                    // The link replaces the last component and points to a real folder elsewhere.
                    fs::create_directory_symlink(root / "elsewhere/pkg", root / "mono/pkg");
                  },
                  true},
        PlaceCase{"FolderAboveSwappedForALink",
                  [](const fs::path& root) {
                    // Here the link sits one level above the project, so a component other than
                    // the last must be examined too.
                    fs::rename(root / "mono", root / "mono.old");
                    fs::create_directory_symlink(root / "elsewhere", root / "mono");
                  },
                  true},
        PlaceCase{"LinkToTheSameFolder",
                  [](const fs::path& root) {
                    // Even a link whose target holds the very same folder is refused.
                    fs::rename(root / "mono/pkg", root / "pkg.real");
                    fs::create_directory_symlink(root / "pkg.real", root / "mono/pkg");
                  },
                  true},
        PlaceCase{"LinkThatLeadsNowhere",
                  [](const fs::path& root) {
                    // A dangling link is refused as well, unlike the plain missing folder of the
                    // Gone case, which passes.
                    fs::remove_all(root / "mono/pkg");
                    fs::create_directory_symlink(root / "missing", root / "mono/pkg");
                  },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvale
