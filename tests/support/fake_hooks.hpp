#pragma once
// The hook executor of the core's tests. Extend it rather than writing
// another.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hooks/hook_executor.hpp"
#include "platform/runtime/cancellation.hpp"
#include "support/fake_tool.hpp"

namespace qavo::testing {

// Records every hook event and answers with the result the test sets per
// kind; notes "{kind}" in the journal when it has one. `post_tool_use_seen`
// is cancelled when the first post-tool-use event arrives; `lost_reason`
// makes it a supervisor that lost its link.
class FakeHooks : public hooks::HookExecutor {
 public:
  std::string debug_text() const override;
  std::optional<std::string> lost() const override { return lost_reason; }
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;
  std::vector<hooks::HookEvent> fired() const;
  // Waits until `n` events were fired, at most `bound`; true when they were.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds bound) const;
  std::vector<hooks::HookEventType> kinds() const;
  // The payloads of one kind, in firing order.
  template <class P>
  std::vector<P> of() const {
    std::vector<P> out;
    for (const auto& e : fired())
      if (auto* p = e.get<P>()) out.push_back(*p);
    return out;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<hooks::HookEvent> events;
  std::map<hooks::HookEventType, hooks::HookResult> answers;
  std::shared_ptr<Journal> journal;
  rt::CancellationToken post_tool_use_seen;
  std::optional<std::string> lost_reason;
};

}  // namespace qavo::testing
