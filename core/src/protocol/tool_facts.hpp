#pragma once
// What the framework knows of a tool from its name alone: its session lane,
// the argument confined to the workspace, whether a call changes a file (and
// is snapshotted first), whether it may join a concurrent write batch,
// whether it may change any state at all, and the argument a permission rule
// matches. One table holds them; the lanes, the executor, the file history,
// the write batch, the queued tool command and the permission rules all read
// it.
#include <optional>
#include <string_view>

#include "platform/json/value.hpp"
#include "protocol/session_lane.hpp"

namespace qavo::protocol {

// What the pattern of a permission rule on a tool is matched against.
enum class PermissionKey {
  WholeArguments,      // the compact JSON of all arguments
  Command,             // a shell command line
  Path,                // a path, normalised against the workspace
  GrepPatternAndPath,  // "<pattern> <path>", the path normalised
};

struct ToolFacts {
  // Query for the read-only tools.
  SessionLane lane = SessionLane::Execute;
  // The argument whose path must stay inside the workspace.
  std::optional<std::string_view> path_argument = std::nullopt;
  // Snapshotted before it runs; path_argument names the file.
  bool changes_files = false;
  // May run in a concurrent batch of independent writes.
  bool parallel_write = false;
  // May change something outside its own result (files, processes, a
  // repository, a remote service), so a call must never run twice. A tool
  // the table does not know may.
  bool changes_state = true;
  // What a permission rule's pattern sees, and the argument that holds it
  // (empty for WholeArguments).
  PermissionKey permission_key = PermissionKey::WholeArguments;
  std::string_view permission_argument = {};
  // Runs other tools' calls, each of which passes the run's checks on its
  // own: the run gives such a call the route its nested calls take.
  bool nests_calls = false;
};

// The argument that names the file of a parallel write.
inline constexpr std::string_view kParallelWritePathArgument = "path";

// How a tool's name finds its row. The framework knows a tool by its exact
// name; permission rules are written by people, who name a tool in any case
// ("Bash(ls:*)" and "bash(ls:*)" mean one tool), so their lookup folds ASCII
// case.
enum class NameMatch { Exact, IgnoringAsciiCase };

// The facts of `tool_name`; for a name the table lacks, the defaults:
// Execute, no path argument, may change state, whole arguments for rules.
ToolFacts tool_facts(std::string_view tool_name, NameMatch match = NameMatch::Exact);

// Whether this call may change state: the tool's fact, and for `batch`
// whether any of its invocations may (one without a tool name runs nothing).
bool call_changes_state(std::string_view tool_name, const json::Value& args);

}  // namespace qavo::protocol
