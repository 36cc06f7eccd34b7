#pragma once
// HookResult: the outcome of firing one event. What a firing component does
// with each kind is its own affair.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/variant.hpp"
#include "platform/json/value.hpp"

namespace qavo::hooks {

struct HookResult {
  // Proceed; a value is a replacement that a hook offers to the caller.
  struct Continue {
    std::optional<json::Value> value;
  };
  // Stop the action.
  struct Block {
    std::string reason;
  };
  // Retry the action after this delay.
  struct Retry {
    std::uint64_t delay_ms = 0;
  };
  // Skip the action.
  struct Skip {};
  using Kind = std::variant<Continue, Block, Retry, Skip>;

  // Continue without a value.
  HookResult() = default;
  template <class K>
  requires AlternativeOf<K, Kind> HookResult(K&& k) : kind(std::forward<K>(k)) {}

  // The kind's alternative, or nullptr when the result is another kind.
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  Kind kind;
};

}  // namespace qavo::hooks
