#pragma once
// HookMatcher: which events of its kind a hook sees. Every field is optional
// and an absent one imposes no condition; a field that cannot apply to the
// event's kind (a tool on a pre-prompt event) rejects it.
#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_event.hpp"
#include "permissions/call_subject.hpp"

namespace qavo::hooks {

struct HookMatcher {
  std::optional<std::string> tool{};  // exact tool name (tool events)
  // Glob on "file_path", else "path" (tool events), as given or in any of the
  // forms permission rules see: normalised (permissions::path_forms), so
  // "./secrets/x" and the absolute path meet "secrets/**" as "secrets/x"
  // does, and where the tool opens it (permissions::opened_forms), so a link
  // to "secrets/x" meets it too.
  std::optional<std::string> path_pattern{};
  std::optional<std::string> command_pattern{};  // regex search in a Bash call's "command"
  // Exact, on the event's session or the parent session of a delegated
  // child's event; the skill kinds count as "".
  std::optional<std::string> session_id{};
  std::optional<std::string> skill{};  // glob on the skill name (skill events)

  // `workspace` is where relative paths are taken; without it, a
  // pre-tool-use event's working directory. With a path pattern and a
  // workspace, it resolves links on the file system: blocking, briefly.
  bool matches(const HookEvent& event, const permissions::WorkspaceRoots* workspace = nullptr) const;

  // Path globbing with backslashes read as slashes: "*" without "/" in front
  // is a suffix test, otherwise "**/" spans whole segments, "**" anything,
  // "*" a run without "/" and every "." is literal; an expression that does
  // not compile falls back to plain equality.
  static bool glob_match(std::string_view pattern, std::string_view value);
};

}  // namespace qavo::hooks
