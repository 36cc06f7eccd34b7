// The file tools leave the files of a live session or memory store alone
// when its directory lies inside the workspace: whatever the model wrote
// there would be read back as the session's own record at the next resume.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "file_tool_test_support.hpp"
#include "guarded_dirs.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/register.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;

TEST(StoreDirs, FileToolsRefuseToChangeAStoreInsideTheWorkspace) {
  const std::string record = "{\"id\": \"s\"}\n";
  struct Case {
    const char* name;
    const char* tool;
    json::Value args;
  };
  const Case cases[] = {
      {"rewrite a record", "write", {{"file_path", "store/s.json"}, {"content", "{}"}}},
      {"add a record", "write", {{"file_path", "store/t.json"}, {"content", "{}"}}},
      {"make a directory in it", "write", {{"file_path", "store/sub/t.json"}, {"content", "{}"}}},
      {"through dots", "write", {{"file_path", "other/../store/s.json"}, {"content", "{}"}}},
      {"through a link", "write", {{"file_path", "storelink/s.json"}, {"content", "{}"}}},
      {"edit a record", "edit", {{"file_path", "store/s.json"}, {"old_string", "s"}, {"new_string", "x"}}},
      {"patch a record",
       "patch",
       {{"file_path", "store/s.json"}, {"diff", "@@ -1 +1 @@\n-{\"id\": \"s\"}\n+{\"id\": \"x\"}\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("ws/store/s.json", record);
    ws.mkdir("ws/other");
    ws.link("ws/storelink", "store");
    const GuardedDir guarded(ws.ws / "store", "session store");

    const ToolResult result = run_through_executor(ws, c.tool, c.args);
    EXPECT_NE(result.exit_code, 0) << result.output;
    EXPECT_NE(
        result.output.find("files under " + (ws.ws / "store").string() +
                           " are not changed by the file tools (it is the directory of a session store)"),
        std::string::npos)
        << result.output;
    EXPECT_EQ(ws.read("ws/store/s.json"), record);
    EXPECT_FALSE(fs::exists(ws.ws / "store/t.json"));
    EXPECT_FALSE(fs::exists(ws.ws / "store/sub"));
  }
}

TEST(StoreDirs, OnlyALiveStoresOwnDirectoryIsRefused) {
  TempWorkspace ws;
  ws.mkdir("ws/store");
  ws.mkdir("ws/store2");
  std::optional<GuardedDir> guarded(std::in_place, ws.ws / "store", "memory store");
  // A sibling whose name begins alike is an ordinary directory.
  EXPECT_EQ(run_through_executor(ws, "write", {{"file_path", "store2/a.txt"}, {"content", "ok"}}).exit_code,
            0);
  EXPECT_NE(run_through_executor(ws, "write", {{"file_path", "store/a.txt"}, {"content", "no"}}).exit_code,
            0);
  guarded.reset();  // the store is gone: its directory is the workspace's again
  EXPECT_EQ(run_through_executor(ws, "write", {{"file_path", "store/a.txt"}, {"content", "ok"}}).exit_code,
            0);
  EXPECT_EQ(ws.read("ws/store/a.txt"), "ok");
}

}  // namespace
}  // namespace qavo::tools::testing
