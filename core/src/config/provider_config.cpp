/*
 * Fills the provider and model records from JSON and writes them out as log text. Reading nests:
 * the provider's reader leads to the model reader for the entries of its list, and that one to the
 * readers for modalities, cost and limit. Both log forms mask the API keys, and the provider's is
 * built from those of its models.
 */
#include "config/provider_config.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "platform/base/debug_form.hpp"
#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"

namespace qavo {

json::Status read_json(json::In in, ModelModalities& m) {
  return json::ConfigReader(in, "struct ModelModalities")
      .defaulted("input", m.input)
      .defaulted("output", m.output)
      .read();
}

// The keys are camelCase because the HCL conversion renames them: cache_read inside a cost block
// arrives here as cacheRead.
json::Status read_json(json::In in, ModelCost& c) {
  return json::ConfigReader(in, "struct ModelCost")
      .defaulted("input", c.input)
      .defaulted("output", c.output)
      .defaulted("cacheRead", c.cache_read)
      .defaulted("cacheWrite", c.cache_write)
      .read();
}

json::Status read_json(json::In in, ModelLimit& l) {
  return json::ConfigReader(in, "struct ModelLimit")
      .defaulted("context", l.context)
      .defaulted("output", l.output)
      .read();
}

// Only id must be present. An absent key leaves the member's initial value, so a model that says
// nothing about toolCall or temperature has both true.
json::Status read_json(json::In in, ModelConfig& m) {
  return json::ConfigReader(in, "struct ModelConfig")
      .required("id", m.id)
      .defaulted("name", m.name)
      .defaulted("family", m.family)
      .optional("apiKey", m.api_key)
      .optional("baseUrl", m.base_url)
      .defaulted("attachment", m.attachment)
      .defaulted("reasoning", m.reasoning)
      .defaulted("toolCall", m.tool_call)
      .defaulted("temperature", m.temperature)
      .optional("releaseDate", m.release_date)
      .defaulted("modalities", m.modalities)
      .defaulted("cost", m.cost)
      .defaulted("limit", m.limit)
      .read();
}

json::Status read_json(json::In in, ProviderConfig& p) {
  return json::ConfigReader(in, "struct ProviderConfig")
      .required("name", p.name)
      .optional("apiKey", p.api_key)
      .optional("baseUrl", p.base_url)
      .defaulted("models", p.models)
      .read();
}

std::string debug(const ModelConfig& m) {
  // Placeholders are filled by position, so a new field needs its text and its argument at the
  // same place in the order; doubled braces print as single ones.
  return fmt::format(
      "ModelConfig {{ id: {}, name: {}, family: {}, api_key: {}, base_url: {}, attachment: {}, reasoning: "
      "{}, "
      "tool_call: {}, temperature: {}, release_date: {}, modalities: ModelModalities {{ input: {}, output: "
      "{} }}, "
      "cost: ModelCost {{ input: {}, output: {}, cache_read: {}, cache_write: {} }}, "
      "limit: ModelLimit {{ context: {}, output: {} }} }}",
      debug_quote(m.id), debug_quote(m.name), debug_quote(m.family), debug_secret(m.api_key),
      debug_text(m.base_url), m.attachment, m.reasoning, m.tool_call, m.temperature,
      debug_text(m.release_date), debug_list(m.modalities.input), debug_list(m.modalities.output),
      m.cost.input, m.cost.output, m.cost.cache_read, m.cost.cache_write, m.limit.context, m.limit.output);
}

std::string debug(const ProviderConfig& p) {
  std::string models = "[";
  // Size 1 means only the bracket is there, so no comma precedes the first model.
  for (const ModelConfig& m : p.models) models += (models.size() > 1 ? ", " : "") + debug(m);
  models += "]";
  return fmt::format("ProviderConfig {{ name: {}, api_key: {}, base_url: {}, models: {} }}",
                     debug_quote(p.name), debug_secret(p.api_key), debug_text(p.base_url), models);
}

}  // namespace qavo
