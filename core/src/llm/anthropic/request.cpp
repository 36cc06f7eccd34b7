#include "llm/anthropic/request.hpp"

#include <utility>

namespace qavo::llm::anthropic {
namespace {

json::Value ephemeral() { return json::Value{{"type", "ephemeral"}}; }

bool only_tool_results(const json::Value& content) {
  for (const json::Value& block : content)
    if (block.value("type", "") != "tool_result") return false;
  return true;
}

// Whether `message` carries results that belong with those the previous
// user message holds: the protocol wants every result of one turn in one
// user message, while the records keep one message per result.
bool joins_results(const json::Value& previous, const json::Value& message) {
  const json::Value& content = message["content"];
  return message["role"] == "user" && previous["role"] == "user" && !content.empty() &&
         content.front().value("type", "") == "tool_result" && only_tool_results(previous["content"]);
}

// The conversation as the protocol takes it. The records' reasoning text is
// this system's own field: some providers hand it out, none of the Messages
// protocol's message objects has room for it, and the provider refuses
// unknown keys, so it stays home. The reasoning blocks go back unchanged
// ahead of the turn's other blocks, as the protocol wants them when the
// turn called tools.
json::Value messages_json(const std::vector<Message>& messages) {
  json::Value out = json::Value::array();
  bool dropped = false;  // an empty assistant turn was just left out
  for (const Message& m : messages) {
    // An assistant turn with nothing in it is refused by the provider: it is
    // left out, and the turns around it, both the user's, become one.
    if (m.role == "assistant" && m.content.empty() && m.thinking.empty()) {
      dropped = true;
      continue;
    }
    json::Value message = json::to_value(m);
    message.erase("reasoning_content");
    // The records write an absent error flag as null; the protocol wants a
    // boolean or no key.
    for (json::Value& block : message["content"])
      if (auto flag = block.find("is_error"); flag != block.end() && flag->is_null()) block.erase(flag);
    if (auto thinking = message.find("thinking"); thinking != message.end()) {
      json::Value content = std::move(*thinking);
      for (json::Value& block : message["content"]) content.push_back(std::move(block));
      message.erase("thinking");
      message["content"] = std::move(content);
    }
    const bool joins = !out.empty() && (joins_results(out.back(), message) ||
                                        (dropped && out.back()["role"] == message["role"]));
    dropped = false;
    if (joins) {
      json::Value& results = out.back()["content"];
      for (json::Value& block : message["content"]) results.push_back(std::move(block));
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

json::Value tools_json(const std::vector<ToolDefinition>& tools) {
  json::Value out = json::Value::array();
  for (const ToolDefinition& tool : tools) {
    out.push_back(json::Value{
        {"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
  }
  // The cache breakpoint after the last tool covers the whole tool list.
  out.back()["cache_control"] = ephemeral();
  return out;
}

}  // namespace

json::Value build_request(const BodySettings& settings, const std::vector<Message>& messages,
                          const std::optional<std::string>& system,
                          const std::vector<ToolDefinition>& tools) {
  json::Value body = json::Value::object();
  body["model"] = settings.model;
  body["max_tokens"] = settings.max_tokens;
  body["messages"] = messages_json(messages);
  if (system) {
    body["system"] = json::Value::array(
        {json::Value{{"type", "text"}, {"text", *system}, {"cache_control", ephemeral()}}});
  }
  if (!tools.empty()) body["tools"] = tools_json(tools);
  // Widened from single precision as stored; the writer turns NaN into null.
  if (settings.temperature && !settings.temperature_disabled)
    body["temperature"] = static_cast<double>(*settings.temperature);
  if (settings.thinking_budget) {
    body["thinking"] = json::Value{{"type", "enabled"}, {"budget_tokens", *settings.thinking_budget}};
    // Extended thinking accepts no other temperature; a model that takes
    // none at all gets none.
    if (!settings.temperature_disabled) body["temperature"] = 1.0;
  }
  return body;
}

std::string messages_url(std::string_view base_url) { return std::string(base_url) + "/v1/messages"; }

transport::HeaderPairs request_headers(const std::string& api_key) {
  return {{"x-api-key", api_key},
          {"anthropic-version", std::string(kApiVersion)},
          {"anthropic-beta", std::string(kBetaFeatures)}};
}

}  // namespace qavo::llm::anthropic
