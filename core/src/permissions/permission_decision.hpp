#pragma once
// What a permission check answers for one tool call.
#include <array>
#include <string_view>

namespace qavo::permissions {

// Allow runs the call, Deny refuses it, Ask sends it for human confirmation.
// JSON: "allow", "deny", "ask".
enum class PermissionDecision { Allow, Deny, Ask };
constexpr std::array<std::string_view, 3> json_names(PermissionDecision) { return {"allow", "deny", "ask"}; }

}  // namespace qavo::permissions
