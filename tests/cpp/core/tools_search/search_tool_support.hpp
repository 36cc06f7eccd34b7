#pragma once
// Running ls, glob and grep against a temporary workspace.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cpp/core/tools/temp_workspace.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/tool.hpp"

namespace qavo::tools::testing {

// The tool's output for `args` in a context on `workspace`; an error (which
// these tools never give) fails the test through value().
inline ToolOutput run_in(const Tool& tool, const json::Value& args, const std::filesystem::path& workspace) {
  const ToolContext ctx(workspace);
  return rt::block_on(tool.execute(args, ctx)).value();
}

inline ToolOutput run_tool(const Tool& tool, const json::Value& args, const TempWorkspace& ws) {
  return run_in(tool, args, ws.ws);
}

// A file of `size` bytes that takes no space (a hole).
inline void sparse_file(const std::filesystem::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::ftruncate(fd, size);
    ::close(fd);
  }
}

}  // namespace qavo::tools::testing
