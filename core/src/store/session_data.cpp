#include "store/session_data.hpp"

#include "platform/json/record.hpp"

namespace qavo::store {

std::vector<std::string> SessionData::tool_names_from_definitions(
    const std::vector<llm::ToolDefinition>& defs) {
  std::vector<std::string> names;
  names.reserve(defs.size());
  for (const auto& d : defs) names.push_back(d.name);
  return names;
}

void to_json(json::Ordered& j, const LlmConfigData& c) {
  json::ObjectWriter(j).field("provider", c.provider).field("model", c.model).field("base_url", c.base_url);
}

json::Status read_json(json::In in, LlmConfigData& c) {
  return json::RecordReader(in, "struct LlmConfigData")
      .required("provider", c.provider)
      .required("model", c.model)
      .optional("api_key", c.api_key)
      .optional("base_url", c.base_url)
      .read();
}

void to_json(json::Ordered& j, const SessionData& d) {
  json::ObjectWriter(j)
      .field("id", d.id)
      .field("config", d.config)
      .field("state", d.state)
      .field("messages", d.messages)
      .field("context_usage", d.context_usage)
      .field("total_usage", d.total_usage)
      .field("total_cost", d.total_cost)
      .field_if_present("model_name", d.model_name)
      .field("cost_records", d.cost_records)
      .field("tool_names", d.tool_names)
      .field("thinking_enabled", d.thinking_enabled)
      .field("thinking_budget", d.thinking_budget)
      .field("created_at", d.created_at)
      .field("updated_at", d.updated_at)
      .field_if_present("llm_config", d.llm_config)
      .field("tasks", d.tasks)
      .field_if_present("parent_id", d.parent_id);
}

json::Status read_json(json::In in, SessionData& d) {
  return json::RecordReader(in, "struct SessionData")
      .required("id", d.id)
      .required("config", d.config)
      .required("state", d.state)
      .required("messages", d.messages)
      .required("context_usage", d.context_usage)
      .required("total_usage", d.total_usage)
      .defaulted("total_cost", d.total_cost)
      .optional("model_name", d.model_name)
      .defaulted("cost_records", d.cost_records)
      .required("tool_names", d.tool_names)
      .required("thinking_enabled", d.thinking_enabled)
      .optional("thinking_budget", d.thinking_budget)
      .required("created_at", d.created_at)
      .required("updated_at", d.updated_at)
      .optional("llm_config", d.llm_config)
      .defaulted({"tasks", "todos"}, d.tasks)
      .optional("parent_id", d.parent_id)
      .read();
}

}  // namespace qavo::store
