#include "libs/search/engines/page.hpp"

#include <fmt/core.h>

#include "platform/text/whitespace.hpp"

namespace qavo::search::page {

SearchExpected<html::Document> parse(std::string_view html) {
  auto doc = html::Document::parse(html);
  if (!doc) return std::unexpected(SearchError::parse(doc.error().to_string()));
  return std::move(*doc);
}

SearchExpected<html::Selector> compile(std::string_view selector) {
  auto compiled = html::Selector::parse(selector);
  if (!compiled)
    return std::unexpected(SearchError::parse(
        fmt::format("Invalid CSS selector '{}': {}", selector, compiled.error().to_string())));
  return std::move(*compiled);
}

std::string text_of(html::Node node) { return std::string(text::trim(node.text())); }

std::string first_text(html::Node scope, const html::Selector& selector) {
  const html::Node match = selector.select_first(scope);
  return match ? text_of(match) : std::string();
}

}  // namespace qavo::search::page
