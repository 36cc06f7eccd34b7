#pragma once
// Building blocks of the built-in tools' parameter schemas: a JSON object
// schema with `type` "object", no additional properties, the argument
// entries, the required names and example calls.
#include <initializer_list>
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::tools::builtin {

// One entry of `properties`: {"description": ..., "type": ...}.
json::Value schema_property(std::string_view type, std::string_view description);

// The whole schema. `properties` is an object of schema_property entries,
// `examples` an array of argument objects.
json::Value object_schema(json::Value properties, std::initializer_list<std::string_view> required,
                          json::Value examples);

}  // namespace qavo::tools::builtin
