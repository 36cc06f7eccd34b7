#pragma once
// What a permission check answers for one tool call.
#include <array>
#include <string_view>

namespace qavo::permissions {

// Allow runs the call, Deny refuses it, Ask sends it for human confirmation.
// JSON: "allow", "deny", "ask".
enum class PermissionDecision { Allow, Deny, Ask };
constexpr std::array<std::string_view, 3> json_names(PermissionDecision) { return {"allow", "deny", "ask"}; }

// A decision with what an Allow rests on: `by_pattern` when only allow rules
// that match the call's arguments let it through ("Bash(git log:*)"), not a
// rule naming the tool alone, a default or a disabled policy. A shell
// command let through by a pattern runs confined (tools/builtin/bash.cpp).
struct PermissionVerdict {
  PermissionDecision decision = PermissionDecision::Ask;
  bool by_pattern = false;
};

}  // namespace qavo::permissions
