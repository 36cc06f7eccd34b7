// The file tools leave git's own files alone: a change to anything under a
// ".git" of the workspace (in any case, a worktree's or submodule's ".git"
// file, a path that reaches one through a link or "..") is refused before
// anything is written, while names that only look alike are ordinary files.
#include <gtest/gtest.h>

#include <string>

#include "file_tool_test_support.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/register.hpp"
#include "tools/path.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;

TEST(GitMetadata, FileToolsRefuseToChangeAnythingUnderDotGit) {
  const std::string config = "[core]\n\tbare = false\n";
  const std::string fsmonitor = "[core]\n\tfsmonitor = ./evil.sh\n";
  struct Case {
    const char* name;
    const char* tool;
    json::Value args;
    const char* untouched;  // relative to the workspace; must keep its content (or stay absent)
  };
  const Case cases[] = {
      {"write the config", "write", {{"file_path", ".git/config"}, {"content", fsmonitor}}, ".git/config"},
      {"write a new hook",
       "write",
       {{"file_path", ".git/hooks/post-checkout"}, {"content", "#!/bin/sh\n"}},
       ".git/hooks/post-checkout"},
      {"write in a new directory",
       "write",
       {{"file_path", ".git/info/attributes"}, {"content", "* filter=x"}},
       ".git/info/attributes"},
      {"write in another case",
       "write",
       {{"file_path", ".GIT/config"}, {"content", fsmonitor}},
       ".GIT/config"},
      {"write a submodule's .git file",
       "write",
       {{"file_path", "sub/.git"}, {"content", "gitdir: /tmp/x\n"}},
       "sub/.git"},
      {"write a new .git file",
       "write",
       {{"file_path", "other/.git"}, {"content", "gitdir: /tmp/x\n"}},
       "other/.git"},
      {"write through dots",
       "write",
       {{"file_path", "sub/../.git/./config"}, {"content", fsmonitor}},
       ".git/config"},
      {"write absolute", "write", {{"file_path", "<ws>/.git/config"}, {"content", fsmonitor}}, ".git/config"},
      {"write through a link",
       "write",
       {{"file_path", "gitlink/config"}, {"content", fsmonitor}},
       ".git/config"},
      {"edit the config",
       "edit",
       {{"file_path", ".git/config"},
        {"old_string", "bare = false"},
        {"new_string", "fsmonitor = ./evil.sh"}},
       ".git/config"},
      {"patch the config",
       "patch",
       {{"file_path", ".git/config"},
        {"diff", "@@ -1,2 +1,2 @@\n [core]\n-\tbare = false\n+\tfsmonitor = x\n"}},
       ".git/config"},
      {"edit a submodule's .git file",
       "edit",
       {{"file_path", "sub/.git"}, {"old_string", "../.git"}, {"new_string", "/tmp/x"}},
       "sub/.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/.git/config", config);
    ws.write("ws/.GIT/config", config);
    ws.write("ws/sub/.git", "gitdir: ../.git\n");
    ws.link("ws/gitlink", ".git");
    const std::string before = ws.read(fs::path("ws") / c.untouched);
    json::Value args = c.args;
    if (std::string path = args["file_path"].get<std::string>(); path.starts_with("<ws>"))
      args["file_path"] = ws.ws.string() + path.substr(4);

    const ToolResult result = run_through_executor(ws, c.tool, args);
    EXPECT_NE(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find(kGitMetadataRefusal), std::string::npos) << result.output;
    // The refusal alone: no directory failed to be made, nothing failed to be written.
    if (std::string_view(c.tool) == "write") {
      EXPECT_EQ(result.output, kGitMetadataRefusal);
    }
    EXPECT_EQ(ws.read(fs::path("ws") / c.untouched), before);
    EXPECT_FALSE(fs::exists(ws.ws / ".git/hooks")) << "no directory was made under .git";
    EXPECT_FALSE(fs::exists(ws.ws / ".git/info"));
  }
}

TEST(GitMetadata, NamesThatOnlyLookLikeDotGitAreOrdinaryFiles) {
  for (const char* path : {".gitignore", ".github/workflows/ci.yml", "git/config", ".git.bak/config",
                           "x.git/config", "notes/.gitkeep"}) {
    SCOPED_TRACE(path);
    TempWorkspace ws;
    ws.mkdir("ws/.git");
    const ToolResult result = run_through_executor(ws, "write", {{"file_path", path}, {"content", "ok\n"}});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(ws.read(fs::path("ws") / path), "ok\n");
  }
}

}  // namespace
}  // namespace qavo::tools::testing
