#pragma once
// The record behind the Python SessionOptions: what a caller set, unchecked.
// The object properties hold references to whatever Python object was
// assigned; the conversion decides what they mean when a session is opened.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/py/ref.hpp"
#include "session_lane_queue/queue_config.hpp"

namespace binding::options {

// One skill added by add_persona or add_instruction.
struct InlineSkill {
  std::string name;
  std::string kind;  // "persona" or "instruction"
  std::string content;
};

struct SessionOptionsRecord {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<qavo::session_lane_queue::SessionQueueConfig> queue_config;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  py::Ref memory_store;
  py::Ref session_store;
  py::Ref security_provider;
  std::vector<py::Ref> plugins;
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;
  std::optional<std::uint64_t> max_tool_rounds;
  bool planning = false;
  bool goal_tracking = false;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<float> temperature;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<std::uint32_t> max_continuation_turns;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace;
  bool auto_save = false;
  py::Ref vtq_transport;
  std::vector<InlineSkill> inline_skills;
};

}  // namespace binding::options
