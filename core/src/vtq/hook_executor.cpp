/*
 * Translates hook events into supervisor events, and decisions back into hook results. A fire maps
 * the event to a protocol kind, takes a client from linked(), builds the payload, then either
 * detaches the send or asks until it has a decision. Concurrent fires share the link state under
 * mu_, which is released before each co_await. Every fire holds its own reference to the client it
 * got, so a reconnect that replaces client_ does not take the old one from a question still under
 * way.
 */
#include "vtq/hook_executor.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "platform/ids/uuid.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::vtq {

namespace {

json::Value usage_value(const hooks::TokenUsageInfo& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.total_tokens}};
}

// An absent text becomes a JSON null, so the key is present in the payload either way.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Each payload carries only the members the supervisor is told about.
struct PayloadOf {
  json::Value operator()(const hooks::PreToolUseEvent& e) const {
    return {{"tool", e.tool},
            {"arguments", e.args},
            {"working_directory", e.working_directory},
            {"recent_tools", e.recent_tools}};
  }
  json::Value operator()(const hooks::PostToolUseEvent& e) const {
    // A tool that gave no exit code still reports the key, as null, which keeps it distinct from
    // an exit code of 0.
    json::Value result = {
        {"success", e.result.success},
        {"output", e.result.output},
        {"exit_code", e.result.exit_code ? json::Value(*e.result.exit_code) : json::Value()},
        {"duration_ms", e.result.duration_ms}};
    return {{"tool", e.tool}, {"arguments", e.args}, {"result", std::move(result)}};
  }
  json::Value operator()(const hooks::GenerateStartEvent& e) const {
    return {{"prompt", e.prompt}, {"session_id", e.session_id}};
  }
  json::Value operator()(const hooks::SessionStartEvent& e) const {
    return {{"session_id", e.session_id},
            {"system_prompt", optional_text(e.system_prompt)},
            {"model_provider", e.model_provider},
            {"model_name", e.model_name}};
  }
  json::Value operator()(const hooks::SessionEndEvent& e) const {
    return {{"session_id", e.session_id}, {"duration_ms", e.duration_ms}};
  }
  json::Value operator()(const hooks::PrePromptEvent& e) const {
    return {{"prompt", e.prompt},
            {"system_prompt", optional_text(e.system_prompt)},
            {"message_count", e.message_count}};
  }
  json::Value operator()(const hooks::PostResponseEvent& e) const {
    return {{"response_text", e.response_text},
            {"tool_calls_count", e.tool_calls_count},
            {"usage", usage_value(e.usage)},
            {"duration_ms", e.duration_ms}};
  }
  json::Value operator()(const hooks::OnErrorEvent& e) const {
    return {{"error_type", std::string(hooks::text_form(e.error_type))},
            {"error_message", e.error_message},
            {"context", e.context}};
  }
  // Not sent.
  json::Value operator()(const hooks::GenerateEndEvent&) const { return json::Value::object(); }
  // std::visit needs an overload for every alternative, so the kinds without a protocol kind have
  // one too; fire returns before building their payload.
  json::Value operator()(const hooks::SkillLoadEvent&) const { return json::Value::object(); }
  json::Value operator()(const hooks::SkillUnloadEvent&) const { return json::Value::object(); }
};

// Owns its client reference: the task may outlive the fire and the run.
rt::Task<void> send_detached(std::shared_ptr<const VtqClient> client, EventType kind, json::Value payload) {
  // The fire that spawned this has already given its result, so a failure can only be logged.
  auto sent = co_await client->send_event(kind, std::move(payload));
  if (!sent) trace::warn("VTQ fire-and-forget error: {}", sent.error().text());
}

// The supervisor saw a tool call's arguments as "arguments", while the gate
// reads a replacement from "args": a replacement under the key the request
// used is handed on under the gate's ("args" alone is taken as it is).
hooks::HookResult with_gate_keys(hooks::HookEventType type, hooks::HookResult result) {
  // Only a Continue that carries an object, given for a tool call, can hold replaced arguments;
  // Block, Retry and a plain Continue pass through as they are.
  auto* cont = std::get_if<hooks::HookResult::Continue>(&result.kind);
  if (type != hooks::HookEventType::PreToolUse || !cont || !cont->value || !cont->value->is_object())
    return result;
  json::Value& value = *cont->value;
  // For example {"arguments": {"path": "a"}} becomes {"args": {"path": "a"}}. With both keys
  // present "arguments" wins, and one that is not an object stays where it is.
  if (auto it = value.find("arguments"); it != value.end() && it->is_object()) {
    // Copied out first, because the erase destroys the element that `it` points to.
    json::Value args = *it;
    value.erase("arguments");
    value["args"] = std::move(args);
  }
  return result;
}

std::string refusal_after_deferrals(std::uint32_t count, const std::optional<std::string>& reason) {
  std::string text = fmt::format("Deferred by the supervisor {} times without a decision", count);
  if (reason) text += ": " + *reason;
  return text;
}

}  // namespace

std::optional<EventType> protocol_kind(hooks::HookEventType type) {
  using H = hooks::HookEventType;
  // Two kinds are shared: GenerateStart goes out as PrePrompt, and PostResponse as PostAction,
  // like the tool result. Only the payload's members then tell the events apart. Without a default
  // label, the compiler can warn when a new hook type is not placed here.
  switch (type) {
    case H::PreToolUse: return EventType::PreAction;
    case H::PostToolUse: return EventType::PostAction;
    case H::GenerateStart: return EventType::PrePrompt;
    case H::SessionStart: return EventType::SessionStart;
    case H::SessionEnd: return EventType::SessionEnd;
    case H::PrePrompt: return EventType::PrePrompt;
    case H::PostResponse: return EventType::PostAction;
    case H::OnError: return EventType::Error;
    case H::GenerateEnd:
    case H::SkillLoad:
    case H::SkillUnload: return std::nullopt;
  }
  return std::nullopt;
}

json::Value protocol_payload(const hooks::HookEvent& event) { return std::visit(PayloadOf{}, event.payload); }

// An escalation blocks just as a refusal does, with its reason, since a hook result has no
// separate form for it here. fire handles Defer itself, so the Retry form reaches only those who
// call this function directly.
hooks::HookResult to_hook_result(Decision decision) {
  using R = hooks::HookResult;
  // The overloads take mutable references so that payloads and reasons are moved out of the
  // decision, which this function owns.
  struct Map {
    R operator()(Decision::Allow& a) const { return R::Continue{std::move(a.modified_payload)}; }
    R operator()(Decision::Modify& m) const { return R::Continue{std::move(m.modified_payload)}; }
    R operator()(Decision::Block& b) const { return R::Block{std::move(b.reason)}; }
    R operator()(Decision::Escalate& e) const { return R::Block{std::move(e.reason)}; }
    R operator()(Decision::Defer& d) const { return R::Retry{d.retry_after_ms}; }
  };
  return std::visit(Map{}, decision.kind);
}

namespace {

// A client whose handshake is made.
rt::Task<VtqResult<std::shared_ptr<const VtqClient>>> open_client(Transport settings, LinkLimits limits,
                                                                  std::optional<ClientIds> ids) {
  auto client = co_await VtqClient::make(std::move(settings), limits, std::move(ids));
  if (!client) co_return std::unexpected(std::move(client).error());
  auto hello = co_await (*client)->handshake();
  if (!hello) co_return std::unexpected(std::move(hello).error());
  co_return std::shared_ptr<const VtqClient>(std::move(*client));
}

// Only the tool call is refused while the link is down; for the other kinds the default result
// lets the run go on.
hooks::HookResult while_lost(EventType kind) {
  if (kind == EventType::PreAction) return hooks::HookResult::Block{std::string(kLinkLostReason)};
  return hooks::HookResult{};
}

}  // namespace

rt::Task<VtqResult<std::shared_ptr<VtqHookExecutor>>> VtqHookExecutor::make(Transport settings,
                                                                            LinkLimits limits,
                                                                            DeferralLimits deferrals,
                                                                            ReconnectBackoff backoff) {
  // The settings are copied into this call because the original is kept below for opening the link
  // again.
  auto client = co_await open_client(settings, limits, std::nullopt);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto executor = std::make_shared<VtqHookExecutor>(std::move(*client), deferrals);
  // Set before the executor is handed to anyone, so these writes need no lock. settings_ is also
  // what allows a reconnect: linked() makes no attempt without it.
  executor->settings_ = std::move(settings);
  executor->limits_ = limits;
  executor->backoff_ = backoff;
  co_return executor;
}

VtqHookExecutor::VtqHookExecutor(std::shared_ptr<const VtqClient> client, DeferralLimits deferrals)
    : agent_id_(ids::uuid_v4()), deferrals_(deferrals), client_(std::move(client)) {}

std::string VtqHookExecutor::debug_text() const {
  return "VtqHookExecutor { agent_id: \"" + agent_id_ + "\", depth: 0 }";
}

// The caller holds mu_. Later calls during the same loss return at once, so a stream of events
// cannot keep pushing retry_at_ back or repeat the warning.
void VtqHookExecutor::note_loss_locked(rt::Clock::time_point now) {
  if (down_) return;
  down_ = true;
  wait_ = backoff_.first;
  retry_at_ = now + wait_;
  trace::warn("{}", kLinkLostReason);
}

rt::Task<std::shared_ptr<const VtqClient>> VtqHookExecutor::linked() {
  std::shared_ptr<const VtqClient> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
    // A loss is noticed when an event comes, here or in fire; no task watches the link. With the
    // default backoff, an event at 0 ms that finds the loss gets null, and the first one from 500
    // ms on makes the attempt.
    if (client->transport().lost()) {
      const auto now = rt::Clock::now();
      note_loss_locked(now);
      // One attempt at a time; the events meanwhile are answered as lost.
      if (!settings_ || reconnecting_ || now < retry_at_) {
        client = nullptr;
      } else {
        // Set under the lock, so a concurrent fire that sees it answers as lost instead of opening
        // a second link.
        reconnecting_ = true;
      }
    }
  }
  if (!client || !client->transport().lost()) co_return client;
  // Bounded by the handshake limit of the links (open_client).
  auto opened = co_await open_client(*settings_, limits_, client->ids());
  // The lock is taken again only after the wait for the handshake, so other fires could read the
  // state meanwhile.
  std::lock_guard lock(mu_);
  reconnecting_ = false;
  if (!opened) {
    // Failed attempts from a first wait of 500 ms give 1000, 2000, 4000, 8000 and 16000 ms, then
    // 30000 since 32000 is over the cap. The next wait counts from the end of the failed attempt,
    // not from its start.
    wait_ = std::min(std::max(wait_ * 2, backoff_.first), backoff_.longest);
    retry_at_ = rt::Clock::now() + wait_;
    trace::warn("VTQ supervisor still unreachable: {}; next attempt in {} ms", opened.error().text(),
                wait_.count());
    co_return nullptr;
  }
  client_ = std::move(*opened);
  down_ = false;
  trace::info("VTQ supervisor connection restored");
  co_return client_;
}

rt::Task<hooks::HookResult> VtqHookExecutor::fire(const hooks::HookEvent& event) {
  // Decided before linked() is called, so an event that is not sent never starts a reconnect.
  const auto kind = protocol_kind(event.event_type());
  if (!kind) {
    trace::debug("Event {} not mapped to VTQ, allowing", hooks::text_form(event.event_type()));
    co_return hooks::HookResult{};
  }
  auto client = co_await linked();
  if (!client) co_return while_lost(*kind);
  json::Value payload = protocol_payload(event);
  if (!is_awaited(*kind)) {
    rt::spawn(send_detached(client, *kind, std::move(payload))).detach();
    co_return hooks::HookResult{};
  }
  // A deferral holds the action for its wait (cut to the longest allowed),
  // then the supervisor is asked again; once it has deferred too often the
  // action is refused, so a supervisor cannot hold a run forever.
  for (std::uint32_t deferred = 0;; ++deferred) {
    // The payload is copied for each question, because a deferral asks again with the same one.
    auto decision = co_await client->send_event(*kind, payload);
    if (!decision) {
      // A link that went down under the question answers it as lost: the
      // call that made the supervisor drop the link must not run unasked.
      if (client->transport().lost()) {
        {
          std::lock_guard lock(mu_);
          // Another fire may have put a new client in place by now; a late failure on the old link
          // must not mark the new one as down.
          if (client_ == client) note_loss_locked(rt::Clock::now());
        }
        co_return while_lost(*kind);
      }
      trace::warn("VTQ error: {}, allowing by default", decision.error().text());
      co_return hooks::HookResult{};
    }
    if (trace::enabled(trace::Level::Debug)) trace::debug("VTQ decision: {}", log_text(*decision));
    const auto* defer = std::get_if<Decision::Defer>(&decision->kind);
    if (!defer) co_return with_gate_keys(event.event_type(), to_hook_result(std::move(*decision)));
    if (defer->reason) trace::debug("VTQ defer: {}", *defer->reason);
    // With max_deferrals at 5, replies 0 to 4 are waited out and the sixth refuses, so the
    // supervisor is asked at most six times. The text counts that last deferral too, hence the +
    // 1.
    if (deferred == deferrals_.max_deferrals) {
      std::string why = refusal_after_deferrals(deferred + 1, defer->reason);
      trace::warn("VTQ: {}; refusing", why);
      co_return hooks::HookResult::Block{std::move(why)};
    }
    // The cut is made on unsigned values before the milliseconds are built, so a huge
    // retry_after_ms cannot turn negative in the signed duration. 600000 becomes 60000 by default.
    const auto longest = static_cast<std::uint64_t>(deferrals_.longest_wait.count());
    const std::chrono::milliseconds wait(std::min(defer->retry_after_ms, longest));
    co_await rt::sleep(wait);
  }
}

}  // namespace qavo::vtq
