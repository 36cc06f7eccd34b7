#pragma once
// ShellSandbox: a host-supplied sandbox that runs a shell command elsewhere.
// The system holds no implementation; the bash tool is its only user. Shared
// between calls, so implementations must accept concurrent calls.
#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::tools {

// A host's settings for a sandbox. The system makes no sandbox from them:
// a session given these without a ShellSandbox says its commands run locally.
struct SandboxConfig {
  json::Value settings;
};

struct ShellSandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

class ShellSandbox {
 public:
  virtual ~ShellSandbox() = default;

  // Runs `command` with the working directory `workdir` inside the sandbox.
  // The arguments are borrowed until the returned task completes.
  virtual rt::Task<Expected<ShellSandboxOutput>> run_command(const std::string& command,
                                                             const std::string& workdir) = 0;
};

}  // namespace qavo::tools
