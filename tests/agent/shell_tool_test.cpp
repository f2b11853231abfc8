/*
 * Tests the shell tool from checking a call to the text the model gets. check_shell_call turns
 * JSON input and a permission into a trimmed command, a risk, an unconfined flag and an optional
 * approval request. run_shell asks through an approval callback and then runs. run_shell_command
 * runs a command in a working directory, reports to a ShellEventRecorder, stops on a stop token or
 * a time-out, and returns the text with an exit-code header. plan_shell_confinement and
 * task_shell_confinement decide which folders a command may write, which are layered and which
 * stay read-only. BoundedText and shell_output_text must cut long output exactly as cutting the
 * whole text would.
 */
#include "agent/shell_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/box.h"
#include "support/reference_cut.h"
#include "support/temp_dir.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::reference_truncate_middle;

// The defaulted == lets a whole vector of recorded events be compared in one expectation.
struct Event {
  std::string kind, message;
  std::optional<std::string> detail;
  bool operator==(const Event&) const = default;
};

class ShellToolTest : public ::testing::Test {
 protected:
  // The recorder captures this, so it must not outlive the fixture; it appends kind, message and
  // detail in call order.
  ShellEventRecorder recorder() {
    return [this](std::string_view kind, std::string_view message,
                  const std::optional<std::string>& detail) {
      events_.push_back({std::string(kind), std::string(message), detail});
    };
  }
  ToolOutcome run(const std::string& command, std::chrono::milliseconds timeout = 60s) {
    // Runs with no confinement pointer and an empty stop token, with dir_ as the working
    // directory.
    return run_shell_command(command, dir_, recorder(), {}, timeout);
  }

  // temp_ comes first because dir_ is initialized from it.
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  std::vector<Event> events_;
};

// One row of the check_shell_call table: the input and permission, then the expected error, or the
// expected approval title and risk.
struct CheckCase {
  json input;
  const char* permission;
  const char* error;  // nullptr when the call passes
  const char* title;  // nullptr when no approval is asked
  // Expected both on the call and, when one is asked, on its approval.
  const char* risk;
  // Whether the command could run confined; most rows leave it true.
  bool can_confine = true;
  bool unconfined = false;  // the approval says the command leaves the confinement
};

class CheckShellCall : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckShellCall, DecidesOnErrorsAndApproval) {
  const CheckCase& c = GetParam();
  // The workspace path matters only for the approval's impact text.
  const auto call = check_shell_call(c.input, c.permission, "/work/space", c.can_confine);
  if (c.error != nullptr) {
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error(), c.error);
    return;
  }
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->risk, c.risk);
  EXPECT_EQ(call->unconfined, c.unconfined);
  if (c.title == nullptr) {
    EXPECT_FALSE(call->approval.has_value());
    return;
  }
  ASSERT_TRUE(call->approval.has_value());
  EXPECT_EQ(call->approval->title, c.title);
  EXPECT_EQ(call->approval->risk, c.risk);
  // The approval shows the command as trimmed by the check, not the raw input.
  EXPECT_EQ(call->approval->operation, call->command);
  // The impact wording depends only on whether the approval is for an unconfined run.
  EXPECT_EQ(call->approval->impact,
            c.unconfined ? "在受限环境之外、以你的全部权限在工作区 /work/space "
                           "中执行；命令可能修改任何文件或访问网络"
                         : "在工作区 /work/space 中执行；命令可能修改文件或访问网络");
}

// Order of checks shown by the rows: first the command, which must be a non-blank string under the
// exact key "command" (a full-width U+3000 space counts as blank); then a disabled permission;
// then the type of unconfined; then risk and approval. Permission names match case-sensitively,
// and unknown ones such as "Approval-All" or "something" act like auto-low-risk: low runs unasked,
// medium and high are asked. approval-all asks even for low commands. An unconfined run, or one
// that cannot be confined, is always asked about.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckShellCall,
    ::testing::Values(
        CheckCase{json::object(), "auto-low-risk", "缺少参数 command", nullptr, nullptr},
        CheckCase{json{{"command", 5}}, "auto-low-risk", "缺少参数 command", nullptr, nullptr},
        CheckCase{json{{"command", " \n\u3000"}}, "auto-low-risk", "缺少参数 command", nullptr,
                  nullptr},
        CheckCase{json::array({"ls"}), "auto-low-risk", "缺少参数 command", nullptr, nullptr},
        CheckCase{json{{"Command", "ls"}}, "auto-low-risk", "缺少参数 command", nullptr, nullptr},
        CheckCase{json::object(), "disabled", "缺少参数 command", nullptr, nullptr},
        CheckCase{json{{"command", "ls"}}, "disabled", "当前角色禁用了 Shell 命令", nullptr,
                  nullptr},
        CheckCase{json{{"command", "ls"}}, "auto-low-risk", nullptr, nullptr, "low"},
        CheckCase{json{{"command", "npm install"}}, "auto-low-risk", nullptr, "执行 Shell 命令",
                  "medium"},
        CheckCase{json{{"command", "rm -rf build"}}, "auto-low-risk", nullptr, "执行高风险命令",
                  "high"},
        CheckCase{json{{"command", "git push"}}, "auto-low-risk", nullptr, "执行高风险命令",
                  "high"},
        CheckCase{json{{"command", "dir"}}, "approval-all", nullptr, "执行 Shell 命令", "low"},
        CheckCase{json{{"command", "ls"}}, "Approval-All", nullptr, nullptr, "low"},
        CheckCase{json{{"command", "mkdir x"}}, "something", nullptr, "执行 Shell 命令", "medium"},
        // Where a command cannot run confined, every command is asked about.
        CheckCase{json{{"command", "ls"}}, "auto-low-risk", nullptr, "执行 Shell 命令", "low",
                  false},
        CheckCase{json{{"command", "ls"}}, "disabled", "当前角色禁用了 Shell 命令", nullptr,
                  nullptr, false},
        // Asked to run unconfined, every command is asked about, titled by its
        // risk; false is the default.
        CheckCase{json{{"command", "ls"}, {"unconfined", true}}, "auto-low-risk", nullptr,
                  "执行 Shell 命令", "low", true, true},
        CheckCase{json{{"command", "ls"}, {"unconfined", true}}, "Approval-All", nullptr,
                  "执行 Shell 命令", "low", true, true},
        CheckCase{json{{"command", "npm install"}, {"unconfined", true}}, "auto-low-risk", nullptr,
                  "执行 Shell 命令", "medium", true, true},
        CheckCase{json{{"command", "rm -rf build"}, {"unconfined", true}}, "approval-all", nullptr,
                  "执行高风险命令", "high", true, true},
        CheckCase{json{{"command", "ls"}, {"unconfined", true}}, "auto-low-risk", nullptr,
                  "执行 Shell 命令", "low", false, true},
        CheckCase{json{{"command", "ls"}, {"unconfined", false}}, "auto-low-risk", nullptr, nullptr,
                  "low"},
        CheckCase{json{{"command", "ls"}, {"unconfined", false}}, "approval-all", nullptr,
                  "执行 Shell 命令", "low"},
        // Anything but a JSON boolean is refused before any approval.
        CheckCase{json{{"command", "ls"}, {"unconfined", "true"}}, "auto-low-risk",
                  kShellUnconfinedTypeText, nullptr, nullptr},
        CheckCase{json{{"command", "rm -rf build"}, {"unconfined", 1}}, "approval-all",
                  kShellUnconfinedTypeText, nullptr, nullptr},
        CheckCase{json{{"command", "ls"}, {"unconfined", nullptr}}, "auto-low-risk",
                  kShellUnconfinedTypeText, nullptr, nullptr},
        CheckCase{json{{"command", "ls"}, {"unconfined", json::object()}}, "auto-low-risk",
                  kShellUnconfinedTypeText, nullptr, nullptr},
        // The command and the permission are checked first, as without it.
        CheckCase{json{{"unconfined", true}}, "auto-low-risk", "缺少参数 command", nullptr,
                  nullptr},
        CheckCase{json{{"unconfined", "yes"}}, "disabled", "缺少参数 command", nullptr, nullptr},
        CheckCase{json{{"command", "ls"}, {"unconfined", true}}, "disabled",
                  "当前角色禁用了 Shell 命令", nullptr, nullptr},
        CheckCase{json{{"command", "ls"}, {"unconfined", "yes"}}, "disabled",
                  "当前角色禁用了 Shell 命令", nullptr, nullptr}));

TEST(CheckShellCallTrim, TrimsTheCommand) {
  const auto call =
      check_shell_call(json{{"command", "\u00a0 ls -la \n"}}, "auto-low-risk", "/w", true);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "ls -la");
}

TEST_F(ShellToolTest, RunsAndReportsExitCodeAndOutput) {
  const auto outcome = run("printf 'hello\\n'; exit 4");
  // The kind is Ok even with exit code 4, because the code is reported in the text's first line,
  // not in the kind.
  EXPECT_EQ(outcome, (ToolOutcome{ToolOutcome::Kind::Ok, "退出码：4\nhello\n"}));
  // The first event carries the command; the second carries the exit code and the raw output.
  EXPECT_EQ(events_, (std::vector<Event>{{"shell", "执行命令", "printf 'hello\\n'; exit 4"},
                                         {"shell", "命令结束（退出码 4）", "hello\n"}}));
}

TEST_F(ShellToolTest, RunsInTheWorkspace) {
  const auto outcome = run("pwd");
  // pwd prints the resolved path, so the expectation canonicalizes dir_.
  EXPECT_EQ(outcome.text, "退出码：0\n" + fs::canonical(dir_).string() + "\n");
}

TEST_F(ShellToolTest, StandardErrorFollowsTheMarker) {
  // Standard error follows the output after a blank line and a [stderr] marker, spaces kept;
  // standard error that is only whitespace, as in the third call, is left out.
  EXPECT_EQ(run("echo out; echo ' err ' >&2").text, "退出码：0\nout\n\n[stderr]\n err \n");
  EXPECT_EQ(run("echo err >&2").text, "退出码：0\n\n[stderr]\nerr\n");
  EXPECT_EQ(run("echo out; printf ' \\n\\t' >&2").text, "退出码：0\nout\n");
}

TEST_F(ShellToolTest, MalformedOutputIsReplaced) {
  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD between a and b.
  EXPECT_EQ(run("printf 'a\\377b'").text, "退出码：0\na\uFFFDb");
}

TEST_F(ShellToolTest, MissingWorkspaceIsAStartFailure) {
  // Called with no time-out argument; the start event is recorded, but no end event is.
  const auto outcome = run_shell_command("ls", dir_ / "gone", recorder(), {});
  EXPECT_EQ(outcome,
            (ToolOutcome{ToolOutcome::Kind::Err, "无法启动命令: No such file or directory"}));
  EXPECT_EQ(events_, (std::vector<Event>{{"shell", "执行命令", "ls"}}));
}

TEST_F(ShellToolTest, TimeOutTerminatesAndReportsNoExitCode) {
  const auto outcome = run("echo partial; sleep 100", 1s);
  // The kind stays Ok; "partial" is not in the text, only the time-out message after a header with
  // no exit code.
  EXPECT_EQ(outcome,
            (ToolOutcome{ToolOutcome::Kind::Ok, "退出码：无\n命令超过 1 秒未结束，已终止"}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1], (Event{"shell", "命令结束（退出码 无）", "命令超过 1 秒未结束，已终止"}));
}

TEST_F(ShellToolTest, PauseKillsTheCommandWithoutAnEndEvent) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    // The stop is requested 200 ms in, long before sleep 100 would end on its own.
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_shell_command("sleep 100", dir_, recorder(), source.get_token());
  // The 20-second bound shows that the stop ended the command early rather than waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(outcome.kind, ToolOutcome::Kind::Paused);
  // A paused run records only the start event.
  EXPECT_EQ(events_, (std::vector<Event>{{"shell", "执行命令", "sleep 100"}}));
}

TEST_F(ShellToolTest, LongOutputIsCutForTheModelAndAgainForTheEvent) {
  std::string full;
  for (int i = 1; i <= 20000; ++i) full += std::to_string(i) + "\n";
  // The full output is over 100000 characters, far more than the 30000-character cut.
  ASSERT_GT(char_count(full), 100000u);
  const auto outcome = run("seq 1 20000");
  const std::string cut = reference_truncate_middle(full, 30000);
  EXPECT_EQ(outcome.text, "退出码：0\n" + cut);
  ASSERT_EQ(events_.size(), 2u);
  // The event detail is cut a second time, to 4000 characters, starting from the model's text.
  EXPECT_EQ(events_[1].detail, reference_truncate_middle(cut, 4000));
}

TEST_F(ShellToolTest, ApprovalDecidesWhetherTheCommandRuns) {
  std::vector<ShellApprovalRequest> asked;
  // Returns an approval callback that records each request and always gives the same decision.
  auto answer = [&](ShellApproval decision) {
    return [&asked, decision](const ShellApprovalRequest& request) {
      asked.push_back(request);
      return decision;
    };
  };
  // No shared or guarded folders are passed, so dir_ can be confined with dir_/tmp as its
  // temporary folder.
  const auto confinement = plan_shell_confinement(dir_, dir_ / "tmp", {}, {});
  const json input{{"command", "touch made"}};
  // touch is medium risk, so auto-low-risk asks: Rejected gives an Err with kShellRejectedText and
  // Expired pauses with empty text; neither runs the command or records events.
  EXPECT_EQ(run_shell(input, "auto-low-risk", dir_, confinement, answer(ShellApproval::Rejected),
                      recorder(), {}),
            (ToolOutcome{ToolOutcome::Kind::Err, kShellRejectedText}));
  EXPECT_EQ(run_shell(input, "auto-low-risk", dir_, confinement, answer(ShellApproval::Expired),
                      recorder(), {}),
            (ToolOutcome{ToolOutcome::Kind::Paused, ""}));
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_EQ(run_shell(input, "auto-low-risk", dir_, confinement, answer(ShellApproval::Approved),
                      recorder(), {})
                .kind,
            ToolOutcome::Kind::Ok);
  EXPECT_TRUE(fs::exists(dir_ / "made"));
  // All three calls asked, once each.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "执行 Shell 命令");
  EXPECT_EQ(asked[0].risk, "medium");

  // A low command under auto-low-risk is not asked about where it can run
  // confined, and is where it cannot.
  asked.clear();
  const json low{{"command", "true"}};
  // true is low and can run confined, so the Rejected callback is never called.
  EXPECT_EQ(run_shell(low, "auto-low-risk", dir_, confinement, answer(ShellApproval::Rejected),
                      recorder(), {})
                .kind,
            ToolOutcome::Kind::Ok);
  EXPECT_TRUE(asked.empty());
  // With no confinement the same low command is asked about, and the rejection stops it.
  EXPECT_EQ(run_shell(low, "auto-low-risk", dir_, std::nullopt, answer(ShellApproval::Rejected),
                      recorder(), {}),
            (ToolOutcome{ToolOutcome::Kind::Err, kShellRejectedText}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "执行 Shell 命令");
  EXPECT_EQ(asked[0].risk, "low");
}

// A direct-mode project whose folder is swapped for a link, before the user
// is asked or while they decide: the command runs nowhere.
TEST_F(ShellToolTest, AProjectPathSwappedForALinkIsRefusedBeforeAskingAndOnceApproved) {
  const fs::path project = fs::canonical(dir_) / "pkg";
  const fs::path elsewhere = fs::canonical(dir_) / "bin";
  fs::create_directories(project);
  fs::create_directories(elsewhere);
  // Replaces the project folder with a link to elsewhere at the same path.
  const auto swap = [&] {
    fs::remove(project);
    fs::create_directory_symlink(elsewhere, project);
  };
  std::size_t asked = 0;
  const auto approve_after_swap = [&](const ShellApprovalRequest&) {
    ++asked;
    swap();
    return ShellApproval::Approved;
  };
  const ToolOutcome refused{ToolOutcome::Kind::Err,
                            "项目路径已指向别处（路径上出现了符号链接）：" + project.string()};
  const json input{{"command", "touch made"}};
  // project is passed as the direct-mode project path. The first call finds a real folder and
  // asks; the callback swaps it for a link, and the check after approval refuses.
  EXPECT_EQ(run_shell(input, "approval-all", project, std::nullopt, approve_after_swap, recorder(),
                      {}, 60s, &project),
            refused);
  EXPECT_EQ(asked, 1u);
  // The link is already there, so the second call refuses before asking and asked stays at 1.
  EXPECT_EQ(run_shell(input, "approval-all", project, std::nullopt, approve_after_swap, recorder(),
                      {}, 60s, &project),
            refused);
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(events_.empty());
  // Nothing was written through the link, and neither call recorded an event.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ShellToolTest, ConfinedCommandWritesOnlyInsideAndSaysSoWhenItFails) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  const fs::path workspace = dir_ / "ws";
  fs::create_directories(workspace);
  const ShellConfinement confinement{.temp_dir = dir_ / "tmp",
                                     .folders = {workspace, dir_ / "tmp"}};
  // TMPDIR, TMP and TEMP must all name this folder inside the box.
  const std::string temp = (dir_ / "tmp").string();
  const std::string note = kShellConfinedNote;
  struct Case {
    std::string command, text;
  };
  // The expected refusals assume /bin/sh words its errors as "sh: 1:". Reading /etc/passwd
  // succeeds because outside folders stay readable.
  const std::vector<Case> cases = {
      // Inside the workspace and the task's temporary folder, as unconfined.
      {"echo hi 1>made.txt && mkdir d && mv made.txt d/ && cat d/made.txt && rm -r d",
       "退出码：0\nhi\n"},
      {"printf '%s %s %s' \"$TMPDIR\" \"$TMP\" \"$TEMP\" && echo x >\"$TMPDIR/t\" && cat "
       "\"$TMPDIR/t\" && head -c 5 /etc/passwd",
       "退出码：0\n" + temp + " " + temp + " " + temp + "x\nroot:"},
      // Refused outside, with the command's own words and one line more.
      {"echo x 1>/etc/korvale-made",
       "退出码：2\n\n[stderr]\nsh: 1: cannot create /etc/korvale-made: Read-only file system\n" +
           note},
      {"rm -f /etc/passwd",
       "退出码：1\n\n[stderr]\nrm: cannot remove '/etc/passwd': Read-only file system\n" + note},
      // A failure that shows no refusal the box could have caused does not.
      {"printf out; exit 3", "退出码：3\nout"},
      {"echo 'FAILED test_add' >&2; exit 1", "退出码：1\n\n[stderr]\nFAILED test_add\n"},
  };
  for (const Case& c : cases) {
    // Cleared so each case sees only its own two events.
    events_.clear();
    const auto outcome = run_shell_command(c.command, workspace, recorder(), {}, 60s, &confinement);
    EXPECT_EQ(outcome, (ToolOutcome{ToolOutcome::Kind::Ok, c.text})) << c.command;
    // The run event keeps the output as it was, without the line.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1].detail.value_or("").find(note), std::string::npos);
  }
  EXPECT_FALSE(fs::exists("/etc/korvale-made"));
  // The first case moved made.txt into d and then removed d, so nothing stays in the workspace.
  EXPECT_FALSE(fs::exists(workspace / "made.txt"));
}

TEST(PlanShellConfinement, LeavesOutEveryFolderThatHoldsAProtectedOne) {
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  for (const char* folder : {"shared-tmp/data/tasks/t/workspace", "cache", "home/u/projects/p"}) {
    fs::create_directories(root / folder);
  }
  // shared-tmp is reached only through this link in the shared list below; var-tmp is never
  // created.
  fs::create_directory_symlink(root / "shared-tmp", root / "tmp-link");
  const fs::path data = root / "shared-tmp" / "data";
  const fs::path task = data / "tasks" / "t";
  const std::vector<fs::path> shared = {root / "tmp-link", root / "cache", root / "var-tmp"};
  const std::vector<fs::path> guarded = {data, root / "home" / "u"};

  // The data folder lies in the shared temporary folder (reached through a
  // link here): that one is left out, the task's own serves instead.
  EXPECT_EQ(plan_shell_confinement(task / "workspace", task / "tmp", shared, guarded),
            (ShellConfinement{
                .temp_dir = task / "tmp",
                .folders = {task / "workspace", task / "tmp", root / "cache", root / "var-tmp"}}));
  // A project below the home folder is a workspace like any other.
  const fs::path project = root / "home" / "u" / "projects" / "p";
  ASSERT_TRUE(plan_shell_confinement(project, task / "tmp", shared, guarded).has_value());
  // A workspace that holds a protected folder cannot be confined.
  for (const fs::path& workspace : {root / "home" / "u", root / "home", root, data}) {
    EXPECT_EQ(plan_shell_confinement(workspace, task / "tmp", shared, guarded), std::nullopt)
        << workspace;
  }
}

TEST(TaskShellConfinement, ProtectsTheDataFolderAndHome) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  testing::TempDir temp;
  const fs::path data = fs::canonical(temp.path());
  const fs::path workspace = data / "tasks" / "task_1" / "workspace";
  fs::create_directories(workspace);
  // An empty project path asks for the isolated layout.
  const auto plan = task_shell_confinement(data, "task_1", workspace, {});
  ASSERT_TRUE(plan.has_value());
  // The temporary folder is derived as data/tasks/<task id>/tmp.
  EXPECT_EQ(plan->temp_dir, data / "tasks" / "task_1" / "tmp");
  ASSERT_GE(plan->folders.size(), 2u);
  EXPECT_EQ(plan->folders[0], workspace);
  EXPECT_EQ(plan->folders[1], plan->temp_dir);
  for (const fs::path& folder : plan->folders) {
    // The added slash makes this check that no writable folder contains the data folder.
    EXPECT_FALSE(data.string().starts_with(folder.string() + "/")) << folder;
  }
  // A direct-mode project that holds the data folder asks for every command.
  EXPECT_EQ(task_shell_confinement(data, "task_1", data.parent_path(), data.parent_path()),
            std::nullopt);
  EXPECT_EQ(task_shell_confinement(data, "task_1", "/", "/"), std::nullopt);
}

TEST(TaskShellConfinement, LayersTheDependencyFoldersAndKeepsADirectProjectsGit) {
  if (!box_available()) GTEST_SKIP() << "no box can be made here";
  testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path());
  const fs::path data = root / "data";
  const fs::path project = root / "project";
  const fs::path main_git = root / "main" / ".git";
  for (const fs::path& folder :
       {project / "node_modules", project / ".venv", main_git / "worktrees" / "p",
        data / "tasks" / "task_1" / "workspace" / "venv"}) {
    fs::create_directories(folder);
  }
  // A linked work tree: its .git is a file naming a folder of the main one.
  std::ofstream(project / ".git") << "gitdir: ../main/.git/worktrees/p\n";
  std::ofstream(main_git / "worktrees" / "p" / "commondir") << "../..\n";
  const fs::path task = data / "tasks" / "task_1";
  const fs::path workspace = task / "workspace";
  fs::create_directory_symlink(project / "node_modules", workspace / "node_modules");

  // Isolated: the project's folders the workspace links to are layered; a
  // folder the task made itself is its own.
  const auto isolated = task_shell_confinement(data, "task_1", workspace, project);
  ASSERT_TRUE(isolated.has_value());
  // The task also gets its own cache folder, data/tasks/<task id>/cache, listed third among the
  // writable folders.
  EXPECT_EQ(isolated->cache_dir, task / "cache");
  EXPECT_EQ(isolated->folders, (std::vector<fs::path>{workspace, task / "tmp", task / "cache"}));
  // Both project dependency folders are layered, in this order, while the task's own venv is not.
  EXPECT_EQ(isolated->layered,
            (std::vector<fs::path>{project / "node_modules", project / ".venv"}));
  EXPECT_TRUE(isolated->read_only.empty());

  // Direct: the project's own folders are layered, its .git stays read-only.
  // The main work tree's folders lie outside every folder a command may
  // write: read-only without a bind of their own.
  const auto direct = task_shell_confinement(data, "task_1", project, project);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->layered, (std::vector<fs::path>{project / "node_modules", project / ".venv"}));
  // Only the project's .git entry is read-only, not the main work tree's .git folder.
  EXPECT_EQ(direct->read_only, std::vector<fs::path>{project / ".git"});
  for (const fs::path& folder : direct->folders) {
    EXPECT_FALSE(main_git.string().starts_with(folder.string() + "/")) << folder;
  }
}

// The bounded capture must give exactly what cutting the whole text gives.
TEST(ShellOutputText, MatchesCuttingTheWholeText) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(11);
  // The alphabet mixes ASCII, whitespace, a CJK character and an emoji, which takes four UTF-8
  // bytes, so cuts land inside multibyte text.
  const std::u32string alphabet = U"ab 中\n\t😀";
  const std::u32string blanks = U" \n\t\u3000";
  for (int round = 0; round < 4000; ++round) {
    const std::size_t limit = 1 + rng() % 14;
    // Limits from 1 to 14 characters give head and tail sizes for capturing each stream.
    const CaptureLimits bounds = shell_capture_limits(limit);
    BoundedText out(bounds.head_chars, bounds.tail_chars);
    BoundedText err(bounds.head_chars, bounds.tail_chars);
    std::string out_text, err_text;
    const int out_len = static_cast<int>(rng() % 30), err_len = static_cast<int>(rng() % 30);
    // About one round in three fills standard error with whitespace only, to check that it is left
    // out.
    const bool err_blank = rng() % 3 == 0;
    for (int i = 0; i < out_len; ++i) {
      const char32_t c = alphabet[rng() % alphabet.size()];
      out.push(c);
      append_utf8(out_text, c);
    }
    for (int i = 0; i < err_len; ++i) {
      const auto& set = err_blank ? blanks : alphabet;
      const char32_t c = set[rng() % set.size()];
      err.push(c);
      append_utf8(err_text, c);
    }
    std::string whole = out_text;
    // The marker is added only for standard error with non-whitespace text, matching what
    // shell_output_text does.
    if (err.has_non_white_space()) whole += "\n[stderr]\n" + err_text;
    // The bounded result must equal the reference middle cut of the whole joined text.
    ASSERT_EQ(shell_output_text(out, err, limit), reference_truncate_middle(whole, limit))
        << "limit " << limit << " out " << out_text << " err " << err_text;
  }
}

}  // namespace
}  // namespace korvale
