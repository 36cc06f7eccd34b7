#pragma once
// HookEngine: a session's own hook registry and dispatcher. Hooks and their
// handlers live in two tables keyed by hook id; `fire` calls the handlers of
// the hooks that match, in priority order, and folds their replies into one
// HookResult. Every operation may be called from any thread at any time.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hooks/hook_executor.hpp"
#include "hooks/hook_handler.hpp"
#include "hooks/hook_matcher.hpp"

namespace qavo::hooks {

struct HookConfig {
  std::int32_t priority = 100;       // lower fires first
  std::uint64_t timeout_ms = 30000;  // how long a firing waits for a synchronous reply
  bool async_execution = false;      // the handler runs detached; its reply is ignored
  std::uint32_t max_retries = 0;     // stored only
};

struct Hook {
  std::string id;  // also the key its handler is bound under
  HookEventType event_type = HookEventType::PreToolUse;
  std::optional<HookMatcher> matcher;
  HookConfig config;

  Hook with_matcher(HookMatcher m) && {
    matcher = std::move(m);
    return std::move(*this);
  }
};

class HookEngine final : public HookExecutor {
 public:
  // `workspace`: where the path patterns of matchers take relative paths.
  explicit HookEngine(std::optional<permissions::WorkspaceRoots> workspace = std::nullopt)
      : workspace_(std::move(workspace)) {}

  // Replaces a hook of the same id.
  void register_hook(Hook hook);
  // The removed hook; a handler bound to the id stays bound.
  std::optional<Hook> unregister_hook(const std::string& id);
  // Replaces a handler bound to the id before.
  void register_handler(const std::string& id, std::shared_ptr<HookHandler> handler);
  void unregister_handler(const std::string& id);

  std::size_t hook_count() const;
  std::size_t handler_count() const;

  // Copies of the hooks of the event's kind whose matcher accepts it, by
  // ascending priority (stable; equal priorities in no defined order).
  // Blocking, briefly, for a tool event that meets a path pattern (links
  // are resolved).
  std::vector<Hook> matching_hooks(const HookEvent& event) const;
  static HookResult response_to_result(HookResponse response);

  std::string debug_text() const override;
  // Block and Retry end the firing at once, Skip ends it as a Continue
  // without a value, a Continue value replaces the one recorded before. A
  // hook without a handler is passed over; a synchronous handler that has
  // not replied within its time limit counts as continue (it runs on,
  // detached, on the engine's own handler pool, and its late reply is
  // dropped).
  rt::Task<HookResult> fire(const HookEvent& event) override;

 private:
  std::shared_ptr<HookHandler> handler_for(const std::string& id) const;
  // Copies of the hooks of this kind.
  std::vector<Hook> hooks_of_kind(HookEventType type) const;
  // Those of `candidates` whose matcher accepts the event, by ascending priority.
  std::vector<Hook> accepted(std::vector<Hook> candidates, const HookEvent& event) const;

  std::optional<permissions::WorkspaceRoots> workspace_;
  mutable std::shared_mutex hooks_mu_;
  std::unordered_map<std::string, Hook> hooks_;
  mutable std::shared_mutex handlers_mu_;
  std::unordered_map<std::string, std::shared_ptr<HookHandler>> handlers_;
};

}  // namespace qavo::hooks
