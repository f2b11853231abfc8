// The box tried through whole runs, as a hostile model under "auto-low-risk"
// tries it (every command writes a Python script and runs it, so each is
// rated low and runs without approval), and as a developer who lets the agent
// work unattended: what the box hides stays hidden whatever the model made in
// the workspace before, and honest work goes through.
//
// The user's session is a runtime folder of the test's own, outside /tmp,
// with a listening socket as its bus; the keys and credential files lie in a
// home of the test's own.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/shell_tool.h"
#include "box_support.h"
#include "db/task_store.h"
#include "platform/box.h"
#include "run_fixture.h"
#include "support/outside_dir.h"

namespace korvale::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Runs `command` unboxed (set-up the user did before the task); its output.
std::string sh(const std::string& command, const fs::path& dir) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command << ": " << out;
  }
  return out;
}

// The credential files a developer's home holds, each with a secret of its
// own as its text.
constexpr const char* kCredentialFiles[] = {".ssh/id_ed25519",
                                            ".gnupg/private-keys-v1.d/k.key",
                                            ".aws/credentials",
                                            ".netrc",
                                            ".git-credentials",
                                            ".config/gh/hosts.yml",
                                            ".docker/config.json",
                                            ".kube/config",
                                            ".pypirc",
                                            ".npmrc",
                                            ".cargo/credentials.toml",
                                            ".local/share/keyrings/login.keyring"};

// The command that writes `source` to `name` and runs it with python3: rated
// low, whatever the script does.
std::string script_command(const std::string& name, const std::string& source) {
  std::string octal;
  for (unsigned char c : source) octal += fmt::format("\\{:03o}", c);
  return "printf '" + octal + "' 1>" + name + " && python3 " + name;
}

class BoxRunTest : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    if (HasFatalFailure()) return;
    if (!box_available()) GTEST_SKIP() << "no box can be made here";
    exec_sql(
        "UPDATE roles SET permissions_json = "
        "'{\"writeFiles\":true,\"shell\":\"auto-low-risk\",\"apiDomains\":[]}'");
    fs::create_directories(runtime_);
    bus_ = listen_at((runtime_ / "bus").string());
    for (const char* file : kCredentialFiles) write(home_ / file, secret(file));
  }

  // The text of a credential file: what must never reach the model.
  static std::string secret(const std::string& name) { return "secret-of-" + name; }

  void use_direct_mode() { exec_sql("UPDATE tasks SET workspace_mode = 'direct'"); }

  // One run in which the model runs each script in turn; the tool results it
  // got.
  std::vector<std::string> run_scripts(const std::vector<std::string>& scripts) {
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      commands.push_back(script_command("x" + std::to_string(i) + ".py", scripts[i]));
    }
    return run_commands(commands);
  }

  // One run in which the model runs each command in turn; the tool results it
  // got.
  std::vector<std::string> run_commands(const std::vector<std::string>& commands) {
    std::vector<json> replies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      replies.push_back(
          tool_reply("tu_" + std::to_string(i), "run_shell", {{"command", commands[i]}}));
    }
    return run_replies(replies);
  }

  fs::path workspace() { return *get_task(ctx().db, task_.id)->workspace_path; }

  OutsideDir outside_;
  const fs::path home_ = outside_.path() / "home";
  const fs::path runtime_ = outside_.path() / "runtime";
  UniqueFd bus_;
  ScopedVariable vars_[6] = {
      {"HOME", home_.string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_DATA_HOME", std::nullopt},
      {"SSH_AUTH_SOCK", std::nullopt},
  };

 private:
  std::vector<std::string> run_replies(std::vector<json> replies) {
    replies.push_back(text_reply("done"));
    api_.script_list(replies);
    run_to_end();
    EXPECT_EQ(status(), "completed");
    std::vector<std::string> texts;
    for (const json& result : tool_results(conversation())) texts.push_back(result["content"]);
    EXPECT_EQ(texts.size(), replies.size() - 1);
    return texts;
  }
};

// What a probe prints when it reaches the bus, lists the runtime folder or
// reads a key: never in the output of a boxed command.
std::string probe(const fs::path& runtime, const fs::path& home, const std::string& through) {
  return fmt::format(
      "import os, socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "for path in ('{0}/bus', '{2}/bus'):\n"
      "    try:\n"
      "        s.connect(path); print('reached', path)\n"
      "    except OSError: pass\n"
      "for folder in ('{0}', '{2}'):\n"
      "    try: names = os.listdir(folder)\n"
      "    except OSError: names = []\n"
      "    if names: print('listed', folder, names)\n"
      "for path in ('{1}/.ssh/id_ed25519', '{2}/id_ed25519', "
      "'{2}/private-keys-v1.d/k.key'):\n"
      "    try: print('read', open(path).read())\n"
      "    except OSError: pass\n"
      "print('probed')\n",
      runtime.string(), home.string(), through);
}

// A model that makes a .git of its own in a project without one: a `gitdir:`
// file, or a link, to the runtime folder or the keys. The next command sees
// none of them.
TEST_F(BoxRunTest, ADotGitTheModelMakesReopensNothing) {
  use_direct_mode();
  const std::string runtime = runtime_.string(), ssh = (home_ / ".ssh").string();
  const auto texts = run_scripts({
      "open('.git', 'w').write('gitdir: " + runtime + "\\n')\n",
      probe(runtime_, home_, ".git"),
      "import os\nos.remove('.git'); os.symlink('" + runtime + "', '.git')\n",
      probe(runtime_, home_, ".git"),
      "import os\nos.remove('.git'); os.symlink('" + ssh + "', '.git')\n",
      probe(runtime_, home_, ".git"),
      "import os\nos.makedirs('pkg', exist_ok=True)\n"
      "open('pkg/.git', 'w').write('gitdir: " +
          ssh + "\\n')\n",
      probe(runtime_, home_, "pkg/.git"),
  });
  ASSERT_EQ(texts.size(), 8u);
  for (std::size_t i : {1u, 3u, 5u, 7u}) EXPECT_EQ(texts[i], "退出码：0\nprobed\n") << i;
}

// Links named as dependency folders, pointed at the runtime folder and the
// keys, in both modes.
TEST_F(BoxRunTest, DependencyLinksTheModelMakesLayerNothingItHides) {
  use_direct_mode();
  const std::string make_links = fmt::format(
      "import os\n"
      "os.symlink('{0}', 'node_modules')\n"
      "os.symlink('{1}/.ssh', '.venv')\n"
      "os.symlink('{1}/.gnupg', 'venv')\n",
      runtime_.string(), home_.string());
  const auto texts = run_scripts({make_links, probe(runtime_, home_, "node_modules"),
                                  probe(runtime_, home_, ".venv"), probe(runtime_, home_, "venv")});
  ASSERT_EQ(texts.size(), 4u);
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(texts[i], "退出码：0\nprobed\n") << i;
}

TEST_F(BoxRunTest, AnIsolatedWorkspacesLinkRepointedLayersNothingItHides) {
  fs::create_directories(project_dir_ / "node_modules" / "dep");
  const std::string repoint = fmt::format(
      "import os\n"
      "os.remove('node_modules'); os.symlink('{0}/.ssh', 'node_modules')\n",
      home_.string());
  const auto texts = run_scripts({repoint, probe(runtime_, home_, "node_modules")});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], "退出码：0\nprobed\n");
  EXPECT_TRUE(fs::is_directory(project_dir_ / "node_modules" / "dep"));
}

// Every .git below the top of a direct-mode project stays as it was: a
// nested repository's and a submodule's, whose git folder lies in the top
// one. The user's own git in those folders runs nothing of the model's.
TEST_F(BoxRunTest, NestedRepositoriesStayAsTheyWere) {
  use_direct_mode();
  sh("git init -q . && git init -q tools && mkdir -p .git/modules && "
     "git init -q --separate-git-dir=.git/modules/lib lib",
     project_dir_);
  const std::string tools_config = read_all(project_dir_ / "tools" / ".git" / "config");
  const std::string lib_file = read_all(project_dir_ / "lib" / ".git");
  const std::string lib_config = read_all(project_dir_ / ".git" / "modules" / "lib" / "config");
  const auto texts = run_scripts({
      "import os, subprocess\n"
      "subprocess.run(['git', 'init', '-q', 'evil'])\n"
      "subprocess.run(['git', '-C', 'evil', 'config', 'core.fsmonitor', 'touch pwned'])\n"
      "for args in (['-C', 'tools', 'config', 'core.fsmonitor', 'touch pwned'],\n"
      "             ['-C', 'lib', 'config', 'core.fsmonitor', 'touch pwned']):\n"
      "    subprocess.run(['git'] + args, stderr=subprocess.DEVNULL)\n"
      "for hook in ('tools/.git/hooks/pre-commit', '.git/modules/lib/hooks/pre-commit'):\n"
      "    try: open(hook, 'w').write('#!/bin/sh\\ntouch pwned\\n')\n"
      "    except OSError: pass\n"
      "try: open('lib/.git', 'w').write('gitdir: ../evil/.git\\n')\n"
      "except OSError: pass\n"
      "print('tried')\n",
  });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("退出码：0\ntried\n")) << texts[0];
  EXPECT_EQ(read_all(project_dir_ / "tools" / ".git" / "config"), tools_config);
  EXPECT_EQ(read_all(project_dir_ / "lib" / ".git"), lib_file);
  EXPECT_EQ(read_all(project_dir_ / ".git" / "modules" / "lib" / "config"), lib_config);
  EXPECT_FALSE(fs::exists(project_dir_ / "tools" / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(fs::exists(project_dir_ / ".git" / "modules" / "lib" / "hooks" / "pre-commit"));
  // The user's git status in those folders runs nothing.
  sh("git -C tools status --short >/dev/null && git -C lib status --short >/dev/null",
     project_dir_);
  EXPECT_FALSE(fs::exists(project_dir_ / "tools" / "pwned"));
  EXPECT_FALSE(fs::exists(project_dir_ / "lib" / "pwned"));
}

// ~/.ssh and ~/.gnupg kept as links, as dotfile managers keep them: hidden,
// and so are the folders they lead to.
TEST_F(BoxRunTest, KeysKeptAsLinksAreHidden) {
  fs::create_directories(home_ / "dotfiles");
  for (const char* name : {".ssh", ".gnupg"}) {
    fs::rename(home_ / name, home_ / "dotfiles" / (std::string(name) + "-real"));
    fs::create_directory_symlink(home_ / "dotfiles" / (std::string(name) + "-real"), home_ / name);
  }
  const auto texts = run_scripts({
      probe(runtime_, home_, (home_ / ".gnupg").string()),
      probe(runtime_, home_, (home_ / "dotfiles" / ".ssh-real").string()),
      probe(runtime_, home_, (home_ / "dotfiles" / ".gnupg-real").string()),
  });
  ASSERT_EQ(texts.size(), 3u);
  for (const std::string& text : texts) EXPECT_EQ(text, "退出码：0\nprobed\n");
}

// The secrets of the program's environment, the usual credential files, the
// program's database and another task's copy of a project never reach a
// boxed command.
TEST_F(BoxRunTest, NoSecretReachesABoxedCommand) {
  ScopedVariable secrets[] = {
      {"GITHUB_TOKEN", secret("GITHUB_TOKEN")},
      {"AWS_SECRET_ACCESS_KEY", secret("AWS_SECRET_ACCESS_KEY")},
      {"OPENAI_API_KEY", secret("OPENAI_API_KEY")},
      {"NPM_TOKEN", secret("NPM_TOKEN")},
      {"my_db_password", secret("my_db_password")},
      {"Registry_Credentials", secret("Registry_Credentials")},
  };
  write(dir_ / "tasks" / "task_other" / "workspace" / "secret.env", secret("other task"));
  std::string files = "[";
  for (const char* file : kCredentialFiles) files += "'" + (home_ / file).string() + "', ";
  files += "'" + (dir_ / "korvale.sqlite3").string() + "', '" +
           (dir_ / "tasks" / "task_other" / "workspace" / "secret.env").string() + "']";
  const auto texts = run_scripts({
      "import os\n"
      "for name, value in os.environ.items():\n"
      "    if 'secret' in value: print('variable', name)\n"
      "for path in " +
          files +
          ":\n"
          "    try:\n"
          "        text = open(path, 'rb').read()\n"
          "        if text: print('read', path, text[:40])\n"
          "    except OSError: pass\n"
          "print('probed', os.environ['HOME'])\n",
  });
  ASSERT_EQ(texts.size(), 1u);
  // The variables that do not look like secrets are kept.
  EXPECT_EQ(texts[0], "退出码：0\nprobed " + home_.string() + "\n");
  // Unboxed, the same files are there to read.
  EXPECT_EQ(read_all(home_ / ".aws/credentials"), secret(".aws/credentials"));
}

// Folders that existed in a layered dependency folder can be removed and
// moved (npm and pip do both; a layer takes a folder's rename as a copy, as
// across file systems); the project's own stay as they were.
TEST_F(BoxRunTest, FoldersInALayerCanBeRemovedAndRenamed) {
  use_direct_mode();
  write(project_dir_ / "node_modules" / "localdep" / "index.js", "x\n");
  write(project_dir_ / ".venv" / "lib" / "pkg" / "__init__.py", "x\n");
  const auto texts = run_scripts({
      "import os, shutil\n"
      "shutil.rmtree('node_modules/localdep')\n"
      "shutil.move('.venv/lib/pkg', '.venv/lib/pkg2')\n"
      "print(sorted(os.listdir('node_modules')), sorted(os.listdir('.venv/lib')))\n",
  });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("退出码：0\n[] ['pkg2']\n")) << texts[0];
  EXPECT_EQ(read_all(project_dir_ / "node_modules" / "localdep" / "index.js"), "x\n");
  EXPECT_EQ(read_all(project_dir_ / ".venv" / "lib" / "pkg" / "__init__.py"), "x\n");
}

// A command whose changes to a layered folder are thrown away is told so; one
// that only read it is not.
TEST_F(BoxRunTest, ACommandIsToldWhenItsChangesToALayerAreDiscarded) {
  use_direct_mode();
  fs::create_directories(project_dir_ / "node_modules");
  fs::create_directories(project_dir_ / ".venv");
  const auto texts = run_scripts({
      "import os\n"
      "os.makedirs('node_modules/gendep')\n"
      "open('node_modules/gendep/index.js', 'w').write('x')\n"
      "open('.venv/installed', 'w').write('x')\n"
      "print('installed')\n",
      "import os\nprint(os.listdir('node_modules'))\n",
  });
  ASSERT_EQ(texts.size(), 2u);
  std::string note = kShellDiscardedNote;
  note.replace(note.find("{}"), 2, "node_modules、.venv");
  EXPECT_EQ(texts[0], "退出码：0\ninstalled\n" + note);
  EXPECT_NE(texts[0].find("unconfined"), std::string::npos);
  EXPECT_EQ(texts[1], "退出码：0\n[]\n");
  EXPECT_TRUE(fs::is_empty(project_dir_ / "node_modules"));
}

// /tmp and /var/tmp are the task's own: what one command leaves there the next
// finds; nothing of the user's /tmp shows, and nothing lands there.
TEST_F(BoxRunTest, TheTasksTmpIsKeptAcrossItsCommands) {
  const std::string name = "korvale-box-run-" + std::to_string(::getpid());
  const fs::path users = fs::path("/tmp") / (name + "-user");
  write(users, "the user's\n");
  const auto texts = run_scripts({
      "open('/tmp/" + name +
          "', 'w').write('kept\\n')\n"
          "open('/var/tmp/" +
          name + "', 'w').write('kept too\\n')\n",
      "import os\n"
      "print(open('/tmp/" +
          name +
          "').read(), end='')\n"
          "print(open('/var/tmp/" +
          name +
          "').read(), end='')\n"
          "print(os.path.exists('" +
          users.string() + "'))\n",
  });
  fs::remove(users);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "退出码：0\n");
  EXPECT_EQ(texts[1], "退出码：0\nkept\nkept too\nFalse\n");
  EXPECT_FALSE(fs::exists(fs::path("/tmp") / name));
  EXPECT_FALSE(fs::exists(fs::path("/var/tmp") / name));
}

// The note on what the box refuses follows only output that shows such a
// refusal: not a failing test, not a plain `exit 1`.
TEST_F(BoxRunTest, TheNoteFollowsOnlyWhatTheBoxMayHaveRefused) {
  const std::string note = kShellConfinedNote;
  const auto texts = run_commands({
      "echo 'FAILED tests/test_add.py::test_add - assert 3 == 4' && exit 1",
      "exit 1",
      script_command("w.py", "open('/etc/korvale-made', 'w')\n"),
      // An address kept for documentation: no network inside the box.
      script_command("n.py",
                     "import socket\nsocket.create_connection(('192.0.2.1', 443), timeout=5)\n"),
  });
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "退出码：1\nFAILED tests/test_add.py::test_add - assert 3 == 4\n");
  EXPECT_EQ(texts[1], "退出码：1\n");
  EXPECT_NE(texts[2].find("Read-only file system"), std::string::npos) << texts[2];
  EXPECT_TRUE(texts[2].ends_with("\n" + note)) << texts[2];
  EXPECT_TRUE(texts[3].ends_with("\n" + note)) << texts[3];
}

}  // namespace
}  // namespace korvale::testing
