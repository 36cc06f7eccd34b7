#pragma once
// One YAML document as a free-form JSON value, for the strict record readers
// of the JSON layer. Plain scalars are typed as the YAML core schema types
// them (null, booleans, integers, floats, else strings); quoted scalars and
// scalars tagged !!str stay strings. Mappings become objects, sequences
// arrays; a mapping key given twice is "duplicate field `{}`". An empty
// document is null. Deep nesting and alias expansion are bounded, so a
// small file cannot make a huge value.
#include <optional>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"

namespace qavo::yaml {

// How a reader that wants more than the defaults reads its document.
struct ReadOptions {
  // Plain scalars keep their text (a string) instead of being typed, but for
  // the core schema's nulls and booleans: for readers whose fields are texts
  // ("version: 1.10" stays "1.10", not 1.1).
  bool plain_scalars_as_text = false;
  // Absent: a key repeated in any mapping is refused. Present: only these
  // keys of the top-level mapping are refused when repeated; any other
  // repeated key keeps its first value (a reader that skips it ignores it).
  std::optional<std::span<const std::string_view>> unique_keys = std::nullopt;
};

// The document, or the parser's message (or a bound's) as the error.
Expected<json::Value> to_json(std::string_view text);
Expected<json::Value> to_json(std::string_view text, const ReadOptions& options);

}  // namespace qavo::yaml
