#pragma once
// The four lanes of a session queue. Text and JSON form are the variant
// names "Control", "Query", "Execute", "Generate" (read case-sensitively, as
// a string or as the single key of an object whose value is null).
#include <array>
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::protocol {

enum class SessionLane { Control, Query, Execute, Generate };
constexpr std::array<std::string_view, 4> json_names(SessionLane) {
  return {"Control", "Query", "Execute", "Generate"};
}

// The lane of a tool call, from the tool table: Query for the read-only
// tools (exact, case-sensitive names), Execute for every other name. Never
// Control or Generate.
SessionLane from_tool_name(std::string_view tool_name);

}  // namespace qavo::protocol
