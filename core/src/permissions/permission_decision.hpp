#pragma once
// What a permission check answers for one tool call.
namespace qavo::permissions {

// Allow runs the call, Deny refuses it, Ask sends it for human confirmation.
enum class PermissionDecision { Allow, Deny, Ask };

}  // namespace qavo::permissions
