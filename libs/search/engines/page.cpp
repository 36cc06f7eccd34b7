/*
 * Helpers shared by the engine parsers: they wrap HTML and selector parsing so that failures
 * arrive as SearchError, and extract trimmed text. linked_hits combines them into a complete page
 * parser for layouts where the title is itself the link.
 */
#include "libs/search/engines/page.hpp"

#include <fmt/core.h>

#include "platform/base/try.hpp"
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
  // No match gives an empty string, so a caller cannot tell a missing element from an empty one.
  return match ? text_of(match) : std::string();
}

SearchExpected<Hits> linked_hits(std::string_view html, const LinkedHits& layout,
                                 const std::function<std::string(html::Node link)>& url_of) {
  // Selectors are compiled before the page is parsed, so a bad one is reported whatever the page
  // holds.
  const html::Selector result = QAVO_TRY(compile(layout.result));
  const html::Selector title_link = QAVO_TRY(compile(layout.title_link));
  const html::Selector snippet = QAVO_TRY(compile(layout.snippet));
  const html::Document doc = QAVO_TRY(parse(html));

  Hits hits;
  for (const html::Node element : result.select(doc.root())) {
    const html::Node link = title_link.select_first(element);
    if (!link) continue;
    SearchResult hit;
    hit.title = text_of(link);
    // Title and address come from the same node; url_of lets an engine rewrite the address.
    hit.url = url_of(link);
    hit.content = first_text(element, snippet);
    // Title and address are required, the snippet may be empty.
    if (!hit.title.empty() && !hit.url.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace qavo::search::page
