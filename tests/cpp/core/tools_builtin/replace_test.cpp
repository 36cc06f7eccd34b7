// write, edit and patch put a new file in the target's place: a hard link
// to the old file elsewhere keeps the old content, the permission bits stay,
// and no temporary file is left beside the target.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "file_tool_test_support.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools::testing {
namespace {

namespace fs = std::filesystem;

struct ReplaceCase {
  const char* name;
  std::shared_ptr<Tool> tool;
  json::Value args;  // besides file_path
};

TEST(FileReplace, AHardLinkedFileIsReplacedNotChangedInPlace) {
  const ReplaceCase cases[] = {
      {"write", std::make_shared<builtin::WriteTool>(), {{"content", "new\n"}}},
      {"edit", std::make_shared<builtin::EditTool>(), {{"old_string", "old"}, {"new_string", "new"}}},
      {"patch", std::make_shared<builtin::PatchTool>(), {{"diff", "@@ -1 +1 @@\n-old\n+new\n"}}},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws;
    ws.write("outside/secret.txt", "old\n");
    fs::create_hard_link(ws.path() / "outside/secret.txt", ws.ws / "f.txt");
    fs::permissions(ws.ws / "f.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::owner_exec);

    json::Value args = c.args;
    args["file_path"] = "f.txt";
    const ToolOutput out = run_tool(*c.tool, args, ws);
    ASSERT_TRUE(out.succeeded) << out.content;

    EXPECT_EQ(ws.read("ws/f.txt"), "new\n");
    EXPECT_EQ(ws.read("outside/secret.txt"), "old\n") << "written through the hard link";
    EXPECT_EQ(fs::hard_link_count(ws.ws / "f.txt"), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((ws.ws / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0740u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(ws.ws)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left beside the target";
  }
}

}  // namespace
}  // namespace qavo::tools::testing
