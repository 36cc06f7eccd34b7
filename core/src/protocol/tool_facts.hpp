#pragma once
// What the framework knows of a tool from its name alone: its session lane,
// the argument confined to the workspace, whether a call changes a file (and
// is snapshotted first), whether it may join a concurrent write batch. One
// table holds them; the lanes, the executor, the file history and the write
// batch all read it.
#include <optional>
#include <string_view>

#include "protocol/session_lane.hpp"

namespace qavo::protocol {

struct ToolFacts {
  // Query for the read-only tools.
  SessionLane lane = SessionLane::Execute;
  // The argument whose path must stay inside the workspace.
  std::optional<std::string_view> path_argument = std::nullopt;
  // Snapshotted before it runs; path_argument names the file.
  bool changes_files = false;
  // May run in a concurrent batch of independent writes.
  bool parallel_write = false;
};

// The argument that names the file of a parallel write.
inline constexpr std::string_view kParallelWritePathArgument = "path";

// The facts of `tool_name` (exact, case-sensitive); for a name the table
// lacks, the defaults: Execute, no path argument, nothing else.
ToolFacts tool_facts(std::string_view tool_name);

}  // namespace qavo::protocol
