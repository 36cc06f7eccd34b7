/*
 * Builds one executor for a temporary workspace and puts it through three checks: the exact set of
 * tool names in its registry, a write run by name, and an attempt to register a second tool called
 * write.
 */
#include "tools/builtin/register.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_tool_test_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/write.hpp"

namespace qavo::tools::testing {
namespace {

TEST(RegisterBuiltins, ExecutorOffersTheBuiltinToolsAndRunsThemThroughTheExecutorPath) {
  TempWorkspace ws;
  auto executor = make_tool_executor(ws.ws.string());
  std::vector<std::string> names;
  for (const auto& def : executor->registry()->definitions()) names.push_back(def.name);
  // Sorted so that the order in which the registry lists them does not matter.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bash", "batch", "edit", "git_worktree", "glob", "grep", "ls",
                                             "patch", "read", "web_fetch", "web_search", "write"}));

  const json::Value args = {{"file_path", "a.txt"}, {"content", "hi\n"}};
  const ToolContext ctx(ws.ws);
  auto result = rt::block_on(executor->execute_with_context("write", args, ctx));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 0) << result->output;
  EXPECT_EQ(ws.read("ws/a.txt"), "hi\n");
  ASSERT_TRUE(result->metadata.has_value());
  EXPECT_TRUE(result->metadata->contains("file_path"));

  // The built-in names are reserved: a later tool cannot take one over.
  auto before = executor->registry()->get("write");
  executor->registry()->register_tool(std::make_shared<builtin::WriteTool>());
  // The newcomer is another WriteTool, equal in name and behaviour, so the test compares the entry
  // itself before and after.
  EXPECT_EQ(executor->registry()->get("write"), before);
}

}  // namespace
}  // namespace qavo::tools::testing
