/*
 * Firing records the event and picks its answer under one lock, then signals the journal, the
 * token and the waiters after releasing it.
 */
#include "support/fake_hooks.hpp"

#include "hooks/hook_event.hpp"

namespace qavo::testing {

std::string FakeHooks::debug_text() const { return "FakeHooks"; }

rt::Task<hooks::HookResult> FakeHooks::fire(const hooks::HookEvent& event) {
  // Stays a default-constructed result when the test set no answer for this kind.
  hooks::HookResult answer;
  {
    std::lock_guard lock(mu);
    events.push_back(event);
    if (auto it = answers.find(event.event_type()); it != answers.end()) answer = it->second;
  }
  if (journal) {
    const auto names = hooks::json_names(hooks::HookEventType{});
    journal->note(std::string(names[static_cast<std::size_t>(event.event_type())]));
  }
  // Comes after the event is stored, so code woken by the token already finds it in fired().
  if (event.event_type() == hooks::HookEventType::PostToolUse) post_tool_use_seen.cancel();
  cv.notify_all();
  co_return answer;
}

std::vector<hooks::HookEvent> FakeHooks::fired() const {
  std::lock_guard lock(mu);
  return events;
}

bool FakeHooks::wait_for_count(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, bound, [&] { return events.size() >= n; });
}

std::vector<hooks::HookEventType> FakeHooks::kinds() const {
  std::vector<hooks::HookEventType> out;
  // Works on the copy from fired(), which takes the non-recursive mutex itself; holding it here
  // would deadlock.
  for (const auto& e : fired()) out.push_back(e.event_type());
  return out;
}

}  // namespace qavo::testing
