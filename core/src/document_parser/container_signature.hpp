#pragma once
// Document formats told by their first bytes. A PDF's syntax or a ZIP
// container (Office documents, EPUB, JAR) is not text even when every byte
// of it happens to be valid UTF-8; without a parser for it, the tools refuse
// such a file instead of handing its raw bytes to the model.
#include <optional>
#include <string_view>

namespace qavo::document_parser {

// The format ("PDF", "ZIP") whose signature `head` begins with, if any.
std::optional<std::string_view> container_kind(std::string_view head);

}  // namespace qavo::document_parser
