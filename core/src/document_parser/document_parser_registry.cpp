/*
 * Picks a parser for a path and runs it. parse_file relies on find_parser, which tries the
 * extension map first and then asks the parsers in the order they were registered. An oversized
 * file and a failed parse both end as nullopt, so only the log tells them apart.
 */
#include "document_parser/document_parser_registry.hpp"

#include <system_error>

#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::document_parser {
namespace {

// The extension without its dot, lower-cased; nothing when there is none or
// it is not UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  // "a." has the extension ".", of size 1, and counts as having none; "a.PDF" goes on to give
  // "pdf".
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  return text::to_lower(std::string_view(ext).substr(1));
}

}  // namespace

void DocumentParserRegistry::register_parser(std::shared_ptr<const DocumentParser> parser) {
  // Each entry copies the pointer, so the move into parsers_ has to come last. A parser that loses
  // an extension here can still be found through can_parse.
  for (const std::string& ext : parser->extensions()) by_extension_[text::to_lower(ext)] = parser;
  parsers_.push_back(std::move(parser));
}

std::shared_ptr<const DocumentParser> DocumentParserRegistry::find_parser(
    const std::filesystem::path& path) const {
  if (!by_extension_.empty()) {
    if (const auto ext = extension_of(path)) {
      if (auto it = by_extension_.find(*ext); it != by_extension_.end()) return it->second;
    }
  }
  for (const auto& parser : parsers_)
    if (parser->can_parse(path)) return parser;
  return nullptr;
}

std::optional<std::string> DocumentParserRegistry::parse_file(const std::filesystem::path& path) const {
  const auto parser = find_parser(path);
  if (!parser) return std::nullopt;
  std::error_code ec;
  // On failure file_size returns the largest uintmax_t, so ec must be tested before the size is
  // compared.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // A size that cannot be read lets the parser decide.
  if (!ec && size > parser->max_file_size()) {
    trace::debug("Skipping {} ({}): exceeds parser '{}' limit of {} bytes",
                 text::to_utf8_lossy(path.string()), size, parser->name(), parser->max_file_size());
    return std::nullopt;
  }
  auto text = parser->parse(path);
  if (!text) {
    trace::warn("Parser '{}' failed on {}: {}", parser->name(), text::to_utf8_lossy(path.string()),
                text.error().to_string());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace qavo::document_parser
