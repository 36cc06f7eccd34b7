#include "llm/request_text.hpp"

namespace qavo::llm {

void write_schema(json::CompactWriter& w, const ToolDefinition& tool) { w.value(tool.parameters); }

}  // namespace qavo::llm
