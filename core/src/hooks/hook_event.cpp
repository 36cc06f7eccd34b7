/*
 * Reads a hook event for the matchers and turns it into the JSON that handlers receive. The
 * accessors look into whichever payload the variant holds and return views or pointers into it,
 * with an empty view, nullopt or nullptr when that kind lacks the item. For JSON, the overload for
 * the whole event writes the kind and then hands the held record to the overload for its type,
 * which nests the smaller records in turn. The kind is the variant's index, so the enum, the name
 * tables and the alternatives must keep one order.
 */
#include "hooks/hook_event.hpp"

#include "platform/json/record.hpp"

namespace qavo::hooks {
namespace {

using W = json::ObjectWriter;

// Compares counts only: event_type() casts the variant's index to the enum, so two swapped
// alternatives would still pass here and give events the wrong kind.
static_assert(json_names(HookEventType{}).size() == std::variant_size_v<HookEvent::Payload>,
              "one name per kind");

}  // namespace

// The enum value is the index: SkillLoad is 6 and picks kNames[6]. A new kind needs its name at
// the same position here, as the assertion above does not look at this table.
std::string_view text_form(HookEventType type) {
  constexpr std::array<std::string_view, 11> kNames = {
      "PreToolUse", "PostToolUse", "GenerateStart", "GenerateEnd",  "SessionStart", "SessionEnd",
      "SkillLoad",  "SkillUnload", "PrePrompt",     "PostResponse", "OnError"};
  // There is no range check, so the value must be a declared enumerator. The view points to a
  // literal and stays valid after the call.
  return kNames[static_cast<std::size_t>(type)];
}

std::string_view text_form(ErrorType type) {
  constexpr std::array<std::string_view, 5> kNames = {"ToolFailure", "LlmFailure", "PermissionDenied",
                                                      "Timeout", "Other"};
  return kNames[static_cast<std::size_t>(type)];
}

// The view borrows from the payload: it must not outlive the event or a change of its payload.
std::string_view HookEvent::session_id() const {
  return std::visit(
      [](const auto& e) {
        // Decided at compile time for each alternative. The two skill records have no such member
        // and yield the empty view; a new record that has one is picked up without a change here.
        if constexpr (requires { e.session_id; })
          return std::string_view(e.session_id);
        else
          return std::string_view();
      },
      payload);
}

std::optional<std::string_view> HookEvent::tool_name() const {
  if (const auto* e = get<PreToolUseEvent>()) return e->tool;
  if (const auto* e = get<PostToolUseEvent>()) return e->tool;
  return std::nullopt;
}

// For a tool event the pointer is non-null even if the arguments are a JSON null or an array, so
// callers still check the value's type.
const json::Value* HookEvent::tool_args() const {
  if (const auto* e = get<PreToolUseEvent>()) return &e->args;
  if (const auto* e = get<PostToolUseEvent>()) return &e->args;
  return nullptr;
}

std::optional<std::string_view> HookEvent::skill_name() const {
  if (const auto* e = get<SkillLoadEvent>()) return e->skill_name;
  if (const auto* e = get<SkillUnloadEvent>()) return e->skill_name;
  return std::nullopt;
}

void to_json(json::Ordered& j, const ToolResultData& r) {
  W(j).field("success", r.success)
      .field("output", r.output)
      .field("exit_code", r.exit_code)
      .field("duration_ms", r.duration_ms);
}

void to_json(json::Ordered& j, const ToolCallInfo& c) { W(j).field("name", c.name).field("args", c.args); }

void to_json(json::Ordered& j, const TokenUsageInfo& u) {
  W(j).field("prompt_tokens", u.prompt_tokens)
      .field("completion_tokens", u.completion_tokens)
      .field("total_tokens", u.total_tokens);
}

void to_json(json::Ordered& j, const PreToolUseEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("tool", e.tool)
      .field("args", e.args)
      .field("working_directory", e.working_directory)
      .field("recent_tools", e.recent_tools);
}

void to_json(json::Ordered& j, const PostToolUseEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("tool", e.tool)
      .field("args", e.args)
      .field("result", e.result);
}

void to_json(json::Ordered& j, const GenerateStartEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("system_prompt", e.system_prompt)
      .field("model_provider", e.model_provider)
      .field("model_name", e.model_name)
      .field("available_tools", e.available_tools);
}

// Each entry of tool_calls becomes an object with name and args, and usage a nested object of
// three counts.
void to_json(json::Ordered& j, const GenerateEndEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("response_text", e.response_text)
      .field("tool_calls", e.tool_calls)
      .field("usage", e.usage)
      .field("duration_ms", e.duration_ms);
}

void to_json(json::Ordered& j, const SessionStartEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("system_prompt", e.system_prompt)
      .field("model_provider", e.model_provider)
      .field("model_name", e.model_name);
}

void to_json(json::Ordered& j, const SessionEndEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("total_tokens", e.total_tokens)
      .field("total_tool_calls", e.total_tool_calls)
      .field("duration_ms", e.duration_ms);
}

void to_json(json::Ordered& j, const SkillLoadEvent& e) {
  W(j).field("skill_name", e.skill_name)
      .field("tool_names", e.tool_names)
      .field("version", e.version)
      .field("description", e.description)
      .field("loaded_at", e.loaded_at);
}

void to_json(json::Ordered& j, const SkillUnloadEvent& e) {
  W(j).field("skill_name", e.skill_name)
      .field("tool_names", e.tool_names)
      .field("duration_ms", e.duration_ms);
}

void to_json(json::Ordered& j, const PrePromptEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("prompt", e.prompt)
      .field("system_prompt", e.system_prompt)
      .field("message_count", e.message_count);
}

void to_json(json::Ordered& j, const PostResponseEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("response_text", e.response_text)
      .field("tool_calls_count", e.tool_calls_count)
      .field("usage", e.usage)
      .field("duration_ms", e.duration_ms);
}

// The error type goes out under its JSON name, such as "llm_failure", not the log form
// "LlmFailure".
void to_json(json::Ordered& j, const OnErrorEvent& e) {
  W(j).field("session_id", e.session_id)
      .field("error_type", e.error_type)
      .field("error_message", e.error_message)
      .field("context", e.context);
}

void to_json(json::Ordered& j, const HookEvent& e) {
  W w(j);
  w.field("event_type", e.event_type());
  std::visit([&](const auto& p) { w.field("payload", p); }, e.payload);
}

}  // namespace qavo::hooks
