#pragma once
// Running a file tool once against a temporary workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/register.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

// The tool's output for `args`, called with a context on `ws.ws`; an error
// (which these tools never give) fails the test through value().
inline ToolOutput run_tool(const Tool& tool, const json::Value& args, const TempWorkspace& ws) {
  const ToolContext ctx(ws.ws);
  return rt::block_on(tool.execute(args, ctx)).value();
}

// The result of the tool called `name` through an executor on `ws.ws`, as a
// session runs the tools; an executor's error fails the test.
inline ToolResult run_through_executor(const TempWorkspace& ws, const std::string& name,
                                       const json::Value& args) {
  auto executor = make_tool_executor(ws.ws.string());
  const ToolContext ctx(ws.ws);
  auto result = rt::block_on(executor->execute_with_context(name, args, ctx));
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? std::move(*result) : ToolResult{};
}

// The text a path has in the tools' messages.
inline std::string shown(const std::filesystem::path& p) { return p.string(); }

}  // namespace qavo::tools::testing
