#include "hooks/hook_engine.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/trace/log.hpp"

namespace qavo::hooks {
namespace {

// A limit beyond this is taken as none: its deadline would not fit the clock.
constexpr std::uint64_t kUnboundedMs = 100ull * 365 * 24 * 3600 * 1000;

// Threads for handler calls, and calls that may wait for one. Handlers are a
// host's callbacks and may never return: they run on a pool of their own, so
// that hung ones cannot use up the blocking pool that file tools and stores
// need; once it is full, a firing goes on without the handler.
constexpr std::size_t kHandlerThreads = 64;
constexpr std::size_t kHandlerQueue = 1024;

// Never destroyed: its threads may be busy for good.
rt::ThreadPool& handler_pool() {
  static auto* pool = new rt::ThreadPool(kHandlerThreads, kHandlerQueue);
  return *pool;
}

// One handler call on the handler pool, never on a runtime worker (a Python
// callable waits there for the interpreter lock, say). The task owns its
// handler and event: it may outlive the firing that gave up on it.
rt::Task<void> call_on_pool(std::shared_ptr<HookHandler> handler, HookEvent event,
                            std::optional<rt::OneshotSender<HookResponse>> reply) {
  auto call = [handler = std::move(handler), event = std::move(event)]() -> HookResponse {
    try {
      return handler->handle(event);
    } catch (const std::exception&) {
      return {};  // a handler that throws counts as continue, like any failed handler
    }
  };
  auto response = co_await rt::spawn_on(handler_pool(), std::move(call));
  if (!response) {
    trace::warn("Hook handler not called: {} calls are already waiting for a thread", kHandlerQueue);
    response.emplace();
  }
  if (reply) (void)reply->send(std::move(*response));
}

// The reply of a synchronous hook, or the plain continue reply once its
// time limit has passed (with a warning: the call it was to judge goes on)
// or the call was lost.
rt::Task<HookResponse> bounded_reply(std::shared_ptr<HookHandler> handler, HookEvent event,
                                     std::string hook_id, std::uint64_t timeout_ms) {
  const auto event_name = json_names(HookEventType{})[static_cast<std::size_t>(event.event_type())];
  auto [tx, rx] = rt::oneshot<HookResponse>();
  rt::spawn(call_on_pool(std::move(handler), std::move(event), std::move(tx))).detach();
  if (timeout_ms >= kUnboundedMs) {
    auto reply = co_await rx.recv();
    co_return reply.value_or(HookResponse{});
  }
  auto reply = co_await rt::timeout(std::chrono::milliseconds(timeout_ms), rx.recv());
  if (!reply) {
    trace::warn(
        "Hook '{}' gave no answer on {} within its time limit of {} ms; going on as if it had "
        "answered continue",
        hook_id, event_name, timeout_ms);
    co_return HookResponse{};
  }
  if (!*reply) co_return HookResponse{};
  co_return std::move(**reply);
}

}  // namespace

void HookEngine::register_hook(Hook hook) {
  std::unique_lock lock(hooks_mu_);
  std::string id = hook.id;
  hooks_.insert_or_assign(std::move(id), std::move(hook));
}

std::optional<Hook> HookEngine::unregister_hook(const std::string& id) {
  std::unique_lock lock(hooks_mu_);
  auto node = hooks_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void HookEngine::register_handler(const std::string& id, std::shared_ptr<HookHandler> handler) {
  std::shared_ptr<HookHandler> replaced;  // released after the lock
  std::unique_lock lock(handlers_mu_);
  auto& slot = handlers_[id];
  replaced = std::exchange(slot, std::move(handler));
}

void HookEngine::unregister_handler(const std::string& id) {
  std::shared_ptr<HookHandler> removed;  // released after the lock
  std::unique_lock lock(handlers_mu_);
  auto node = handlers_.extract(id);
  if (!node.empty()) removed = std::move(node.mapped());
}

std::size_t HookEngine::hook_count() const {
  std::shared_lock lock(hooks_mu_);
  return hooks_.size();
}

std::size_t HookEngine::handler_count() const {
  std::shared_lock lock(handlers_mu_);
  return handlers_.size();
}

std::vector<Hook> HookEngine::hooks_of_kind(HookEventType type) const {
  std::vector<Hook> found;
  std::shared_lock lock(hooks_mu_);
  for (const auto& [id, hook] : hooks_)
    if (hook.event_type == type) found.push_back(hook);
  return found;
}

std::vector<Hook> HookEngine::accepted(std::vector<Hook> candidates, const HookEvent& event) const {
  std::erase_if(candidates, [&](const Hook& hook) {
    return hook.matcher && !hook.matcher->matches(event, workspace_ ? &*workspace_ : nullptr);
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Hook& a, const Hook& b) { return a.config.priority < b.config.priority; });
  return candidates;
}

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
  return accepted(hooks_of_kind(event.event_type()), event);
}

HookResult HookEngine::response_to_result(HookResponse response) {
  switch (response.action) {
    case HookAction::Continue: return HookResult::Continue{std::move(response.modified)};
    case HookAction::Block: return HookResult::Block{response.reason.value_or("Blocked")};
    case HookAction::Retry: return HookResult::Retry{response.delay_ms.value_or(1000)};
    case HookAction::Skip: return HookResult::Skip{};
  }
  return HookResult{};
}

std::shared_ptr<HookHandler> HookEngine::handler_for(const std::string& id) const {
  std::shared_lock lock(handlers_mu_);
  auto it = handlers_.find(id);
  return it == handlers_.end() ? nullptr : it->second;
}

std::string HookEngine::debug_text() const {
  return "HookEngine { hooks_count: " + std::to_string(hook_count()) +
         ", handlers_count: " + std::to_string(handler_count()) + ", has_event_channel: false }";
}

rt::Task<HookResult> HookEngine::fire(const HookEvent& event) {
  // The hooks as they stand now; handlers are looked up at each hook's turn.
  // A path pattern resolves a tool event's path on the file system: off the
  // runtime's workers.
  std::vector<Hook> hooks = hooks_of_kind(event.event_type());
  const bool resolves = event.tool_args() && std::ranges::any_of(hooks, [](const Hook& h) {
                          return h.matcher && h.matcher->path_pattern;
                        });
  if (resolves)
    hooks = co_await rt::spawn_blocking_brief([&] { return accepted(std::move(hooks), event); });
  else
    hooks = accepted(std::move(hooks), event);
  std::optional<json::Value> recorded;
  for (const Hook& hook : hooks) {
    auto handler = handler_for(hook.id);
    if (!handler) continue;
    if (hook.config.async_execution) {
      rt::spawn(call_on_pool(std::move(handler), event, std::nullopt)).detach();
      continue;
    }
    HookResponse reply = co_await bounded_reply(std::move(handler), event, hook.id, hook.config.timeout_ms);
    HookResult result = response_to_result(std::move(reply));
    if (result.get<HookResult::Block>() || result.get<HookResult::Retry>()) co_return result;
    if (result.get<HookResult::Skip>()) co_return HookResult{};
    if (auto* cont = result.get<HookResult::Continue>(); cont && cont->value)
      recorded = std::move(cont->value);
  }
  co_return HookResult::Continue{std::move(recorded)};
}

}  // namespace qavo::hooks
