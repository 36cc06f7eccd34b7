#pragma once
// What a confirmation component and the core exchange: a human's answer, and
// a request still waiting for one.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/value.hpp"

namespace qavo::hitl {

struct ConfirmationResponse {
  bool approved = false;
  std::optional<std::string> reason;

  friend bool operator==(const ConfirmationResponse&, const ConfirmationResponse&) = default;
};

struct PendingConfirmationInfo {
  std::string tool_id;  // the model's id of the tool call
  std::string tool_name;
  json::Value args;
  std::uint64_t remaining_ms = 0;  // left before the request times out

  friend bool operator==(const PendingConfirmationInfo&, const PendingConfirmationInfo&) = default;
};

}  // namespace qavo::hitl
