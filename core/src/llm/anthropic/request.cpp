#include "llm/anthropic/request.hpp"

#include <utility>

namespace qavo::llm::anthropic {
namespace {

json::Value ephemeral() { return json::Value{{"type", "ephemeral"}}; }

// The conversation as the protocol takes it. The records' reasoning text is
// this system's own field: some providers hand it out, none of the Messages
// protocol's message objects has room for it, and the provider refuses
// unknown keys, so it stays home.
json::Value messages_json(const std::vector<Message>& messages) {
  json::Value out = json::to_value(messages);
  for (json::Value& message : out) message.erase("reasoning_content");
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
  if (settings.temperature) body["temperature"] = static_cast<double>(*settings.temperature);
  if (settings.thinking_budget) {
    body["thinking"] = json::Value{{"type", "enabled"}, {"budget_tokens", *settings.thinking_budget}};
    // Extended thinking accepts no other temperature.
    body["temperature"] = 1.0;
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
