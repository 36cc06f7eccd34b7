#pragma once
// SessionData: the persisted form of one session, built afresh by every
// save and read back by resume (which uses only the id, the workspace and
// the history). LlmConfigData: model settings a record may carry; its
// api_key is read but never written.
//
// JSON, keys in declaration order. Required when read: "id", "config",
// "state", "messages", "context_usage", "total_usage", "tool_names",
// "thinking_enabled", "created_at", "updated_at". "thinking_budget" is null
// when absent; "model_name", "llm_config" and "parent_id" are left out when
// absent; "total_cost" 0.0 and the two lists empty when absent; "tasks" is
// also read under "todos". Unknown keys are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/types.hpp"
#include "planning/plan.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "store/session_config.hpp"
#include "telemetry/llm_cost_record.hpp"

namespace qavo::store {

// Written as {"provider", "model", "base_url"} (base_url null when absent).
struct LlmConfigData {
  std::string provider{};
  std::string model{};
  std::optional<std::string> api_key{};  // never written
  std::optional<std::string> base_url{};
};

struct SessionData {
  std::string id{};
  SessionConfig config{};
  SessionState state = SessionState::Active;
  std::vector<llm::Message> messages{};  // the history, oldest first
  ContextUsage context_usage{};
  llm::TokenUsage total_usage{};
  double total_cost = 0.0;  // US dollars
  std::optional<std::string> model_name{};
  std::vector<telemetry::LlmCostRecord> cost_records{};
  std::vector<std::string> tool_names{};
  bool thinking_enabled = false;
  std::optional<std::uint64_t> thinking_budget{};
  std::int64_t created_at = 0;  // whole seconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::optional<LlmConfigData> llm_config{};
  std::vector<planning::Task> tasks{};
  std::optional<std::string> parent_id{};

  // The definitions' names, in their order.
  static std::vector<std::string> tool_names_from_definitions(const std::vector<llm::ToolDefinition>& defs);
};

void to_json(json::Ordered& j, const LlmConfigData& c);
json::Status read_json(json::In in, LlmConfigData& c);
void to_json(json::Ordered& j, const SessionData& d);
// Byte for byte json::pretty(d), with the messages written straight to text:
// a document tree of a long history costs several times the file's write in
// allocations alone, and the messages are most of the record.
std::string pretty_text(const SessionData& d);
json::Status read_json(json::In in, SessionData& d);

}  // namespace qavo::store
