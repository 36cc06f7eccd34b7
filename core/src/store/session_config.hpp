#pragma once
// The settings, state and context figures a saved session record carries
// (store/session_data.hpp). The format carries them; only the workspace is
// read back by resume.
//
// JSON, keys in declaration order:
//   SessionConfig: "name", "workspace", "max_context_length" and
//     "auto_compact" required; "system_prompt" null when absent; the four
//     policy records and "parent_id" left out when absent;
//     "auto_compact_threshold" 0.8, "storage_type" "file", the two switches
//     false when absent.
//   SessionState: "Unknown", "Active", "Paused", "Completed", "Error".
//   ContextUsage: all four keys required.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/code_config.hpp"
#include "hitl/confirmation_policy.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "security/security_config.hpp"
#include "session_lane_queue/queue_config.hpp"

namespace qavo::store {

enum class SessionState { Unknown, Active, Paused, Completed, Error };
constexpr std::array<std::string_view, 5> json_names(SessionState) {
  return {"Unknown", "Active", "Paused", "Completed", "Error"};
}

// The defaults are the values a session save writes.
struct SessionConfig {
  std::string name{};
  std::string workspace{};
  std::optional<std::string> system_prompt{};
  std::uint32_t max_context_length = 200000;
  bool auto_compact = false;
  float auto_compact_threshold = 0.8f;
  StorageBackend storage_type = StorageBackend::File;
  std::optional<session_lane_queue::SessionQueueConfig> queue_config{};
  std::optional<hitl::ConfirmationPolicy> confirmation_policy{};
  std::optional<permissions::PermissionPolicy> permission_policy{};
  std::optional<std::string> parent_id{};
  std::optional<security::SecurityConfig> security_config{};
  bool planning_enabled = false;
  bool goal_tracking = false;
};

struct ContextUsage {
  std::uint64_t used_tokens = 0;
  std::uint64_t max_tokens = 200000;
  float percent = 0.0f;
  std::uint64_t turns = 0;

  bool operator==(const ContextUsage&) const = default;
};

void to_json(json::Ordered& j, const SessionConfig& c);
json::Status read_json(json::In in, SessionConfig& c);
void to_json(json::Ordered& j, const ContextUsage& u);
json::Status read_json(json::In in, ContextUsage& u);

}  // namespace qavo::store
