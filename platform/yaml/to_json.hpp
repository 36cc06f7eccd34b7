#pragma once
// One YAML document as a free-form JSON value, for the strict record readers
// of the JSON layer. Plain scalars are typed as the YAML core schema types
// them (null, booleans, integers, floats, else strings); quoted scalars and
// scalars tagged !!str stay strings. Mappings become objects, sequences
// arrays; a mapping key given twice is "duplicate field `{}`". An empty
// document is null. Deep nesting and alias expansion are bounded, so a
// small file cannot make a huge value.
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"

namespace qavo::yaml {

// The document, or the parser's message (or a bound's) as the error.
Expected<json::Value> to_json(std::string_view text);

}  // namespace qavo::yaml
