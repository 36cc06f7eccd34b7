#pragma once
// Pieces of the request bodies every provider writes straight to text.
#include "llm/response.hpp"
#include "platform/json/write.hpp"

namespace qavo::llm {

// The tool's JSON Schema as the value being written.
void write_schema(json::CompactWriter& w, const ToolDefinition& tool);

}  // namespace qavo::llm
