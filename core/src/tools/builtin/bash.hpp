#pragma once
// The built-in tool `bash`: runs one shell command with `bash -c` in the
// workspace, or through the context's sandbox when it carries one. A local
// run streams every output line to the context's stream_tx, collects at most
// about 100 KiB for the model and is killed, with its whole process group,
// when its time limit passes or the call is cancelled. The shell inherits the
// environment less the context's withheld variables and joins the context's
// set of running children.
#include <chrono>
#include <optional>
#include <string>

#include "platform/process/child.hpp"
#include "platform/runtime/channel.hpp"
#include "tools/tool.hpp"
#include "tools/tool_stream_event.hpp"

namespace qavo::tools::builtin {

class BashTool final : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  // A failed output for a missing command; errors for a shell that cannot be
  // started or waited for and for a failed sandbox call.
  rt::Task<Expected<ToolOutput>> execute(const json::Value& args, const ToolContext& ctx) const override;
};

// What a local run of a shell command gave.
struct ShellRun {
  std::string text;              // the collected lines, each ending in a line feed
  std::optional<int> exit_code;  // the exit status, -1 for a signal; unset when timed out
  bool timed_out = false;        // the time limit passed; the process group was killed
  bool status_unknown = false;   // the exit status was lost to another wait; exit_code says 0
};

// Reads the child's standard output and standard error line by line (in
// arrival order, each line whole, invalid UTF-8 replaced), sends each line to
// `stream_tx` when given and collects them up to the cap, then waits for the
// child's exit. `limit` bounds all of it (nullopt: no limit); when it passes,
// or the awaiting coroutine is cancelled, the child's process group is killed
// and the child reaped. `child` is borrowed until the task completes.
rt::Task<Expected<ShellRun>> read_process_output(proc::Child& child,
                                                 std::optional<std::chrono::milliseconds> limit,
                                                 std::optional<rt::Sender<ToolStreamEvent>> stream_tx);

}  // namespace qavo::tools::builtin
