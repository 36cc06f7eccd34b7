#pragma once
// The question the agent sends to every context provider at the start of a run.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/context_type.hpp"
#include "platform/json/value.hpp"

namespace qavo {

struct ContextQuery {
  // The query for this text: Resource context, no session, no parameters, at
  // most 10 results and 4000 tokens, with metadata.
  explicit ContextQuery(std::string query_text);

  // The same query with `session_id` set (replacing any earlier one).
  ContextQuery with_session_id(std::string id) const&;
  ContextQuery with_session_id(std::string id) &&;

  std::string query;                              // what the agent is asked
  std::vector<ContextType> context_types;         // kinds of context wanted
  std::optional<std::string> session_id;          // the run's session
  std::map<std::string, json::Value> parameters;  // provider-specific
  std::uint64_t max_results = 10;                 // most items wanted
  std::uint64_t max_tokens = 4000;                // token budget
  bool include_metadata = true;                   // passed on to providers
};

}  // namespace qavo
