#pragma once
// HookHandler: the callback bound to a hook id, and its reply. A handler is
// synchronous; the engine calls it on a thread pool of its own, never on a runtime
// worker, so a slow handler costs its firing at most the hook's time limit.
#include <cstdint>
#include <optional>
#include <string>

#include "hooks/hook_event.hpp"
#include "platform/json/value.hpp"

namespace qavo::hooks {

enum class HookAction { Continue, Block, Retry, Skip };

// One handler's reply. The plain continue reply has every optional absent.
struct HookResponse {
  HookAction action = HookAction::Continue;
  std::optional<std::string> reason;      // used by Block
  std::optional<json::Value> modified;    // used by Continue: a replacement
  std::optional<std::uint64_t> delay_ms;  // used by Retry
};

class HookHandler {
 public:
  virtual ~HookHandler() = default;
  // Reports its own failures as a reply; may run on any thread, and on
  // several at once for concurrent firings.
  virtual HookResponse handle(const HookEvent& event) = 0;
};

}  // namespace qavo::hooks
