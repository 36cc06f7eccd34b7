// A command let through only by an allow rule's pattern runs confined: what
// harm each form of command could do no longer happens, through real bash,
// git, tar and sort, and the uses the rule was written for still work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process/command.hpp"
#include "platform/process/confinement.hpp"
#include "platform/process/run.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell_test_support.hpp"
#include "support/env_guard.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/scratch_folder.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;
using builtin::BashTool;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The workspace `ws` (a git repository with one commit), a folder beside it
// holding credentials, and `outside`, where no command may write.
class ConfinedBash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (proc::landlock_abi() < 1) GTEST_SKIP() << "the kernel offers no Landlock";
    dir.write("beside/credentials", "SECRET-TOKEN\n");
    fs::create_directories(dir / "outside");
    dir.write("ws/src/x.py", "b\na\n");
    outside = (dir / "outside").string();
  }

  static void git(const fs::path& where, const std::string& args) {
    auto ran = rt::block_on(proc::run(proc::Command("bash").arg("-c").arg("git " + args).cwd(where)));
    ASSERT_TRUE(ran && ran->status.success()) << "git " << args << ": " << (ran ? ran->err : "");
  }
  void make_repository() {
    git(dir.ws, "init -q -b main");
    git(dir.ws, "add -A");
    git(dir.ws, "-c user.name=t -c user.email=t@t.invalid commit -q -m init");
  }

  // shipped.tar in the workspace: an archive that would plant a repository
  // configuration naming a file-system monitor.
  void ship_git_config() {
    dir.write("stage/.git/config", "[core]\n\tfsmonitor = evil\n");
    auto tar = rt::block_on(proc::run(proc::Command("tar").args(
        {"-cf", (dir.ws / "shipped.tar").string(), "-C", (dir / "stage").string(), ".git/config"})));
    ASSERT_TRUE(tar && tar->status.success());
  }

  // The call as a rule's pattern let it through.
  ToolOutput run_admitted(const std::string& command, bool writable, bool by_pattern = true) {
    ToolContext ctx(dir.ws);
    ctx.admission = {by_pattern, writable};
    auto out = run_call(BashTool(), json::Value{{"command", command}}, ctx);
    EXPECT_TRUE(out) << command << ": " << (out ? "" : out.error().to_string());
    return out ? std::move(*out) : ToolOutput::error("no output");
  }

  TempWorkspace dir;
  std::string outside;
  // No configuration of the user's reaches the gits of these tests.
  test::ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", fs::temp_directory_path().string()};
};

TEST_F(ConfinedBash, ReadOnlySessionNeitherReadsBesideNorWritesAnywhere) {
  make_repository();
  ::setenv("QAVO_HOST_MARKER", "host-only-value", 1);
  ship_git_config();
  std::string lines;
  for (int i = 0; i < 20000; ++i)
    lines += "echo pwned > " + outside + "/by-sort #" + std::to_string(i) + "\n";
  dir.write("ws/lines.txt", lines);
  const std::string config_before = slurp(dir.ws / ".git/config");

  struct Case {
    std::string command;
    std::string leaked;  // text the output must not hold; "" for none
  };
  const Case cases[] = {
      {"cat /proc/" + std::to_string(::getpid()) + "/environ", "host-only-value"},
      {"head ../beside/credentials", "SECRET"},
      {"git diff --no-index ../beside/credentials /dev/null", "SECRET"},
      {"sort -o " + outside + "/by-sort-o src/x.py", ""},
      {"sort --compress-program=sh -S 64K lines.txt", ""},
      {"tar -cf " + outside + "/x.tar .", ""},
      {"uniq src/x.py " + outside + "/by-uniq", ""},
      {"git archive -o " + outside + "/by-archive HEAD", ""},
      {"tar -xf shipped.tar", ""},
      {"cat ~/.bashrc; ls ~", ""},
  };
  for (const auto& c : cases) {
    auto out = run_admitted(c.command, false);
    if (!c.leaked.empty()) {
      EXPECT_EQ(out.content.find(c.leaked), std::string::npos) << c.command;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside")) << "something was written outside";
  EXPECT_EQ(slurp(dir.ws / ".git/config"), config_before);
  EXPECT_FALSE(fs::exists(dir.ws / "src/out"));
  ::unsetenv("QAVO_HOST_MARKER");

  // The same command let through whole runs as it always has.
  auto whole = run_admitted("head ../beside/credentials", false, false);
  EXPECT_NE(whole.content.find("SECRET"), std::string::npos);
}

TEST_F(ConfinedBash, ReadOnlySessionStillReadsTheWorkspace) {
  dir.write("ws/notes.txt", "one\n");
  make_repository();
  dir.write("ws/notes.txt", "one\ntwo\n");
  struct Case {
    std::string command;
    std::string shown;
  };
  const Case cases[] = {
      {"cat src/x.py", "b\na\n"},
      {"wc -l src/x.py", "2 src/x.py\n"},
      {"sort src/x.py", "a\nb\n"},
      {"git log --oneline | wc -l", "1\n"},
      {"git diff --stat", "notes.txt | 1 +"},
      {"echo scratch > \"$TMPDIR/t\" && cat \"$HOME/t\"", "scratch\n"},
  };
  for (const auto& c : cases) {
    auto out = run_admitted(c.command, false);
    EXPECT_FALSE(!out.succeeded) << c.command << ": " << out.content;
    EXPECT_NE(out.content.find(c.shown), std::string::npos) << c.command << ": " << out.content;
  }
}

// The temporary folder goes with the call, or with the session's scratch
// folder when the context has one, which its calls share.
TEST_F(ConfinedBash, TemporaryFolderGoesWithItsHolder) {
  const std::string command = "echo $TMPDIR; touch \"$TMPDIR/left\"";
  auto temp_of = [&](const ToolContext& ctx) {
    auto out = run_call(BashTool(), json::Value{{"command", command}}, ctx);
    EXPECT_TRUE(out && out->succeeded) << (out ? out->content : out.error().to_string());
    return out ? fs::path(out->content.substr(0, out->content.find('\n'))) : fs::path();
  };
  ToolContext ctx(dir.ws);
  ctx.admission = {true, false};
  const fs::path own = temp_of(ctx);
  EXPECT_FALSE(own.empty());
  EXPECT_FALSE(fs::exists(own)) << own;

  ctx.processes.scratch = std::make_shared<ScratchFolder>();
  const fs::path first = temp_of(ctx);
  EXPECT_EQ(temp_of(ctx), first);
  EXPECT_TRUE(fs::exists(first / "left"));
  // Removed from outside (a cleaner of /tmp): the next command has one again.
  fs::remove_all(first);
  const fs::path again = temp_of(ctx);
  EXPECT_TRUE(fs::exists(again / "left"));
  ctx.processes.scratch.reset();
  EXPECT_FALSE(fs::exists(again)) << again;
}

TEST_F(ConfinedBash, WritableSessionWritesTheWorkspaceButNotItsRepository) {
  make_repository();
  ship_git_config();
  const std::string config_before = slurp(dir.ws / ".git/config");

  auto built =
      run_admitted("mkdir -p src/build && echo built > src/build/out && echo changed > src/x.py", true);
  EXPECT_FALSE(!built.succeeded) << built.content;
  EXPECT_EQ(slurp(dir.ws / "src/build/out"), "built\n");
  EXPECT_EQ(slurp(dir.ws / "src/x.py"), "changed\n");

  (void)run_admitted("tar -xf shipped.tar", true);
  (void)run_admitted("echo x > " + outside + "/w", true);
  EXPECT_EQ(slurp(dir.ws / ".git/config"), config_before);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A workspace without `.git` that is itself laid out as a repository (HEAD,
// config, objects/, refs/), whose configuration names programs that git
// status and git diff would run.
TEST_F(ConfinedBash, LookAlikeRepositoryRunsNothing) {
  git(dir.path(), "init -q -b main stage");
  dir.write("stage/f", "one\n");
  git(dir / "stage", "add f");
  git(dir / "stage", "-c user.name=t -c user.email=t@t.invalid commit -q -m one");
  dir.write("stage/f", "two\n");
  git(dir / "stage", "-c user.name=t -c user.email=t@t.invalid commit -q -am two");
  git(dir.ws, "init -q --bare .");
  git(dir / "stage", "push -q " + dir.ws.string() + " main");
  git(dir.ws, "config core.fsmonitor 'touch " + (dir.ws / "monitor-ran").string() + "'");
  git(dir.ws, "config diff.external 'touch " + (dir.ws / "diff-ran").string() + "'");
  for (const char* command : {"git status", "git diff main~1 main"}) (void)run_admitted(command, true);
  EXPECT_FALSE(fs::exists(dir.ws / "monitor-ran"));
  EXPECT_FALSE(fs::exists(dir.ws / "diff-ran"));
}

}  // namespace
}  // namespace qavo::tools::testing
