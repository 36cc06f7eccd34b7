#pragma once
// DocumentParserRegistry: document parsers by file extension. Tools that turn
// documents into text reach it through ToolContext::document_parsers; the
// tool framework itself only carries the shared handle.
namespace qavo::document_parser {

class DocumentParserRegistry {
 public:
  virtual ~DocumentParserRegistry() = default;
};

}  // namespace qavo::document_parser
