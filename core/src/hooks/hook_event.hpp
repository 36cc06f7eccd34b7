#pragma once
// HookEvent: one moment in the life of a run, handed to the run's hook
// executor. Eleven kinds; each holds its own payload record. Events are plain
// values: a copy is deep. Their JSON form, which hook handlers receive, is
// {"event_type": <kind's name>, "payload": {<the record's fields in
// declaration order>}}; absent optional fields are written as null.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/variant.hpp"
#include "platform/json/value.hpp"

namespace qavo::hooks {

// The kinds, in the order of HookEvent's alternatives.
enum class HookEventType {
  PreToolUse,
  PostToolUse,
  GenerateStart,
  GenerateEnd,
  SessionStart,
  SessionEnd,
  SkillLoad,
  SkillUnload,
  PrePrompt,
  PostResponse,
  OnError,
};
// The JSON names, which are also the keys hooks are registered under.
constexpr std::array<std::string_view, 11> json_names(HookEventType) {
  return {"pre_tool_use", "post_tool_use", "generate_start", "generate_end",  "session_start", "session_end",
          "skill_load",   "skill_unload",  "pre_prompt",     "post_response", "on_error"};
}
// The text form for log lines: the kind's name ("PreToolUse").
std::string_view text_form(HookEventType type);

// What failed, in an on-error event.
enum class ErrorType { ToolFailure, LlmFailure, PermissionDenied, Timeout, Other };
constexpr std::array<std::string_view, 5> json_names(ErrorType) {
  return {"tool_failure", "llm_failure", "permission_denied", "timeout", "other"};
}
// The text form for log lines: the kind's name ("LlmFailure").
std::string_view text_form(ErrorType type);

struct ToolResultData {
  bool success = false;
  std::string output;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
};

struct ToolCallInfo {
  std::string name;
  json::Value args;
};

struct TokenUsageInfo {
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;
  std::int32_t total_tokens = 0;
};

// A tool call is about to run.
struct PreToolUseEvent {
  std::string session_id;
  std::string tool;
  json::Value args;
  std::string working_directory;
  std::vector<std::string> recent_tools;  // oldest first
};

// A tool call has run.
struct PostToolUseEvent {
  std::string session_id;
  std::string tool;
  json::Value args;
  ToolResultData result;
};

// A model call is about to start.
struct GenerateStartEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  std::vector<std::string> available_tools;
};

// A model reply has arrived.
struct GenerateEndEvent {
  std::string session_id;
  std::string prompt;
  std::string response_text;
  std::vector<ToolCallInfo> tool_calls;
  TokenUsageInfo usage;
  std::uint64_t duration_ms = 0;
};

struct SessionStartEvent {
  std::string session_id;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
};

struct SessionEndEvent {
  std::string session_id;
  std::int32_t total_tokens = 0;
  std::int32_t total_tool_calls = 0;
  std::uint64_t duration_ms = 0;
};

struct SkillLoadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::int64_t loaded_at = 0;
};

struct SkillUnloadEvent {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::uint64_t duration_ms = 0;
};

// A prompt is about to be processed.
struct PrePromptEvent {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::uint64_t message_count = 0;  // messages before the prompt
};

// A run has finished with its final reply.
struct PostResponseEvent {
  std::string session_id;
  std::string response_text;
  std::uint64_t tool_calls_count = 0;
  TokenUsageInfo usage;
  std::uint64_t duration_ms = 0;
};

// A model call failed for good, or a run ended with an error.
struct OnErrorEvent {
  std::string session_id;
  ErrorType error_type = ErrorType::Other;
  std::string error_message;
  json::Value context;
};

struct HookEvent {
  using Payload = std::variant<PreToolUseEvent, PostToolUseEvent, GenerateStartEvent, GenerateEndEvent,
                               SessionStartEvent, SessionEndEvent, SkillLoadEvent, SkillUnloadEvent,
                               PrePromptEvent, PostResponseEvent, OnErrorEvent>;

  template <class P>
  requires AlternativeOf<P, Payload> HookEvent(P&& p) : payload(std::forward<P>(p)) {}

  // The kind of the payload held.
  HookEventType event_type() const { return static_cast<HookEventType>(payload.index()); }

  // The payload, or nullptr when the event is of another kind.
  template <class P>
  const P* get() const {
    return std::get_if<P>(&payload);
  }

  // What the hook matchers look at. The session id is "" for the skill
  // kinds; the tool's name and arguments exist for pre- and post-tool-use
  // events, the skill's name for skill load and unload.
  std::string_view session_id() const;
  std::optional<std::string_view> tool_name() const;
  const json::Value* tool_args() const;
  std::optional<std::string_view> skill_name() const;

  Payload payload;
  // A delegated child's event: the session that delegated it, whose hooks'
  // session matchers see the child's events too. No part of the JSON form.
  std::optional<std::string> parent_session_id{};
};

void to_json(json::Ordered& j, const ToolResultData& r);
void to_json(json::Ordered& j, const ToolCallInfo& c);
void to_json(json::Ordered& j, const TokenUsageInfo& u);
void to_json(json::Ordered& j, const PreToolUseEvent& e);
void to_json(json::Ordered& j, const PostToolUseEvent& e);
void to_json(json::Ordered& j, const GenerateStartEvent& e);
void to_json(json::Ordered& j, const GenerateEndEvent& e);
void to_json(json::Ordered& j, const SessionStartEvent& e);
void to_json(json::Ordered& j, const SessionEndEvent& e);
void to_json(json::Ordered& j, const SkillLoadEvent& e);
void to_json(json::Ordered& j, const SkillUnloadEvent& e);
void to_json(json::Ordered& j, const PrePromptEvent& e);
void to_json(json::Ordered& j, const PostResponseEvent& e);
void to_json(json::Ordered& j, const OnErrorEvent& e);
void to_json(json::Ordered& j, const HookEvent& e);

}  // namespace qavo::hooks
