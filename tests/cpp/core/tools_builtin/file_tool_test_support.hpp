#pragma once
// Running a file tool once against a temporary workspace.
#include <filesystem>
#include <string>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

// The tool's output for `args`, called with a context on `ws.ws`; an error
// (which these tools never give) fails the test through value().
inline ToolOutput run_tool(const Tool& tool, const json::Value& args, const TempWorkspace& ws) {
  const ToolContext ctx(ws.ws);
  return rt::block_on(tool.execute(args, ctx)).value();
}

// The text a path has in the tools' messages.
inline std::string shown(const std::filesystem::path& p) { return p.string(); }

}  // namespace qavo::tools::testing
