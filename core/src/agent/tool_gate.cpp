// The checks before a call runs. gate_call is the sequential path's: the
// loop's own test of malformed arguments, then check_call, the checks of
// every route (a reply's call or one nested in batch) in this order: skill
// gate, repeated calls (a reply's calls only), pre-tool-use hook, permission
// decision and confirmation (permission_step.cpp). A refusal is announced
// here; too many malformed or repeated calls end the run instead. And
// admits_unasked, the same steps as a silent yes or no.
#include <fmt/core.h>

#include <utility>

#include "agent/run_state.hpp"
#include "agent/skill_gate.hpp"
#include "platform/ids/sha256.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

// Longest argument text a signature keeps, in bytes.
constexpr std::size_t kSignatureArgsBytes = 180;

}  // namespace

std::string AgentLoop::tool_call_signature(std::string_view name, const json::Value& args) {
  std::string dumped;
  std::string_view given;
  if (args.is_string()) {
    given = args.get_ref<const std::string&>();
  } else if (!args.is_null()) {
    // Keys come out sorted, so key order in the model's text does not matter.
    dumped = json::dump(args);
    given = dumped;
  }
  const std::string text = text::collapse_whitespace(given);
  const bool cut = text.size() > kSignatureArgsBytes;
  const std::string_view kept =
      cut ? text::truncate_bytes(text, kSignatureArgsBytes) : std::string_view(text);
  // Built in place: this runs for every call.
  std::string signature;
  signature.reserve(name.size() + 1 + kept.size() + 3);
  signature.append(name).append(1, ':').append(kept);
  if (cut) signature += "...";
  return signature;
}

namespace detail {
namespace {

// The "__parse_error" text that a model client puts in place of arguments it
// could not parse; a member of another type is not the marker.
std::optional<std::string> parse_error_marker(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("__parse_error");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

rt::Task<void> announce_denied(const CallScope& scope, const llm::ToolCall& call, json::Value args,
                               std::string reason) {
  AgentEvent denied{AgentEvent::PermissionDenied{call.id, call.name, std::move(args), std::move(reason)}};
  co_await scope.emit(std::move(denied));
}

// Answers a call whose arguments did not parse; an error once too many came in a row.
rt::Task<Expected<CallVerdict>> refuse_malformed(RunState& st, const llm::ToolCall& call,
                                                 const std::string& marker) {
  st.parse_error_count += 1;
  trace::warn("Malformed tool arguments from LLM", {{"tool", call.name},
                                                    {"parse_error_count", st.parse_error_count},
                                                    {"max_parse_retries", st.config.max_parse_retries}});
  std::string text = "Error: " + marker;
  AgentEvent end{AgentEvent::ToolEnd{call.id, call.name, text, 1, std::nullopt}};
  co_await st.emit(std::move(end));
  if (st.parse_error_count <= st.config.max_parse_retries) co_return TurnedAway{std::move(text)};
  st.history.push_back(llm::Message::tool_result(call.id, std::move(text), true));
  const std::string message = fmt::format(
      "LLM produced malformed tool arguments {} time(s) in a row (max_parse_retries={}); giving up",
      st.parse_error_count, st.config.max_parse_retries);
  trace::error(message, {});
  Error err = co_await st.fail(message);
  co_return std::unexpected(std::move(err));
}

// Arguments texts up to this size are compared whole: hashing one costs
// more than the comparison, and only a long text (a write's content) is
// worth not holding twice.
constexpr std::size_t kArgsComparedWhole = 1024;

// The name and the whole arguments (keys sorted, so their order in the
// model's text does not matter): calls that share a long common beginning,
// such as writes of files that open with the same header, differ. A short
// text stands as it is, a long one by its digest; the tag byte keeps a text
// from ever equalling a digest.
std::string tool_call_digest(std::string_view name, const json::Value& args) {
  std::string text = json::dump(args);
  std::string digest(name);
  digest += '\0';
  if (text.size() <= kArgsComparedWhole) {
    digest += 'T';
    digest += text;
  } else {
    digest += 'D';
    digest += ids::sha256_hex(text);
  }
  return digest;
}

// Counts the call against the previous ones; an error past the threshold.
rt::Task<Expected<void>> check_repeats(RunState& st, PipelineCall& pc) {
  pc.signature = AgentLoop::tool_call_signature(pc.call.name, pc.call.args);
  std::string digest = tool_call_digest(pc.call.name, pc.call.args);
  if (st.last_tool_call_digest == digest) {
    st.duplicate_tool_call_count += 1;
  } else {
    st.last_tool_call_digest = std::move(digest);
    st.last_tool_signature = pc.signature;
    st.duplicate_tool_call_count = 1;
  }
  if (st.duplicate_tool_call_count <= st.config.duplicate_tool_call_threshold) co_return Expected<void>();
  const std::string message = fmt::format(
      "Detected repeated identical tool call loop: '{}' was requested {} time(s) in a row. Stop retrying the "
      "same tool call and change strategy.",
      pc.call.name, st.duplicate_tool_call_count);
  trace::error(message, {{"tool_name", pc.call.name},
                         {"duplicate_tool_call_count", st.duplicate_tool_call_count},
                         {"threshold", st.config.duplicate_tool_call_threshold},
                         {"signature", pc.signature}});
  Error err = co_await st.fail(message);
  co_return std::unexpected(std::move(err));
}

// What a continue carries in place of the model's arguments: an object
// whose "args" member is an object, as the pre-prompt hook's "prompt".
// Any other value is reported, never silently dropped.
void apply_replacement(PipelineCall& pc, const json::Value& value) {
  if (value.is_object()) {
    if (auto it = value.find("args"); it != value.end() && it->is_object()) {
      pc.args = *it;
      trace::info("Tool arguments replaced by PreToolUse hook", {{"tool_name", pc.call.name}});
      return;
    }
  }
  trace::warn(fmt::format("PreToolUse hook offered a replacement for tool '{}' without an \"args\" object; "
                          "the model's arguments are kept",
                          pc.call.name),
              {{"tool_name", pc.call.name}});
}

// The pre-tool-use hook: a block refuses the call; a continue may replace
// its arguments; retry and skip go on unchanged. A cancellation of the run
// while the hook decides ends the run. `run` gives the outcomes of its
// recent calls; a nested call shows none.
rt::Task<Expected<std::optional<TurnedAway>>> consult_hook(const CallScope& scope, PipelineCall& pc,
                                                           const RunState* run) {
  if (!scope.hook_engine) co_return std::nullopt;
  if (scope.hooks_idle()) {
    if (scope.cancel.is_cancelled()) co_return std::unexpected(cancelled_error());
    co_return std::nullopt;
  }
  const auto& call = pc.call;
  std::vector<std::string> recent;
  if (run) recent.assign(run->recent_tools.begin(), run->recent_tools.end());
  hooks::PreToolUseEvent payload{scope.session_id, call.name, pc.args, scope.workspace, std::move(recent)};
  const auto fired = co_await scope.fire_awaited(hooks::HookEvent{std::move(payload)});
  if (!fired) co_return std::unexpected(cancelled_error());
  const hooks::HookResult& result = *fired;
  if (auto* block = result.get<hooks::HookResult::Block>()) {
    trace::info("Tool blocked by PreToolUse hook", {{"tool_name", call.name}});
    co_await announce_denied(scope, call, pc.args, block->reason);
    co_return TurnedAway{fmt::format("Tool '{}' blocked by hook: {}", call.name, block->reason)};
  }
  if (auto* cont = result.get<hooks::HookResult::Continue>(); cont && cont->value)
    apply_replacement(pc, *cont->value);
  co_return std::nullopt;
}

}  // namespace

rt::Task<Expected<CallVerdict>> check_call(const CallScope& scope, PipelineCall& pc, RunState* run) {
  const auto& call = pc.call;
  if (!skill_gate_admits(scope.skill_registry.get(), call.name)) {
    std::string text = fmt::format("Tool '{}' is not allowed by any active skill.", call.name);
    trace::info("Tool blocked by skill registry", {{"tool_name", call.name}});
    co_await announce_denied(scope, call, call.args, text);
    co_return TurnedAway{std::move(text)};
  }

  if (run) {
    if (auto repeats = co_await check_repeats(*run, pc); !repeats)
      co_return std::unexpected(std::move(repeats.error()));
  }

  auto hooked = co_await consult_hook(scope, pc, run);
  if (!hooked) co_return std::unexpected(std::move(hooked.error()));
  if (*hooked) co_return std::move(**hooked);

  auto permitted = co_await permit(scope, pc);
  if (!permitted) co_return std::unexpected(std::move(permitted.error()));
  if (*permitted) co_return Refused{std::move(**permitted)};
  co_return Admitted{};
}

rt::Task<bool> admits_unasked(const CallScope& scope, const llm::ToolCall& call) {
  if (!skill_gate_admits(scope.skill_registry.get(), call.name)) co_return false;
  if (scope.hook_engine) co_return false;
  co_return co_await decision_for(scope, call.name, call.args) == permissions::PermissionDecision::Allow;
}

rt::Task<Expected<CallVerdict>> gate_call(RunState& st, PipelineCall& pc) {
  const auto& call = pc.call;
  if (auto marker = parse_error_marker(call.args)) co_return co_await refuse_malformed(st, call, *marker);
  st.parse_error_count = 0;
  co_return co_await check_call(st.call_scope(), pc, &st);
}

}  // namespace detail
}  // namespace qavo::agent
