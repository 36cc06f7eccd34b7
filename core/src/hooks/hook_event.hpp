#pragma once
// HookEvent: one moment in the life of a run, handed to the run's hook
// executor. Eleven kinds; each holds its own payload record. Events are plain
// values: a copy is deep.
#include <cstdint>
#include <optional>
#include <string>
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

// What failed, in an on-error event.
enum class ErrorType { ToolFailure, LlmFailure, PermissionDenied, Timeout, Other };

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

  Payload payload;
};

}  // namespace qavo::hooks
