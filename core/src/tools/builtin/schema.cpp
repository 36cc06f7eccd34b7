/*
 * Builds the JSON schema of a tool's parameters in two steps: single entries first, then the
 * object that wraps them.
 */
#include "tools/builtin/schema.hpp"

namespace qavo::tools::builtin {

json::Value schema_property(std::string_view type, std::string_view description) {
  json::Value entry = json::Value::object();
  entry["type"] = type;
  entry["description"] = description;
  return entry;
}

json::Value object_schema(json::Value properties, std::initializer_list<std::string_view> required,
                          json::Value examples) {
  json::Value names = json::Value::array();
  // The read tool's {"file_path"} becomes ["file_path"]; an empty list leaves an empty array, so
  // `required` is present either way.
  for (std::string_view name : required) names.push_back(name);
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(names);
  schema["examples"] = std::move(examples);
  return schema;
}

}  // namespace qavo::tools::builtin
