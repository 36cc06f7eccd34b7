/*
 * Turns a query into a Brave result page address and the HTML of such a page into hits. The two
 * halves share no mutable state: build_url uses only the query and the origin fixed at
 * construction, parse only the page text.
 */
#include "libs/search/engines/brave.hpp"

#include <fmt/core.h>

#include "libs/search/engines/page.hpp"
#include "libs/search/percent.hpp"
#include "platform/base/try.hpp"

namespace qavo::search {

EngineConfig BraveParser::default_config() const {
  return EngineConfig{"Brave", "brave", {Category::General}, 1.0, 5, true, true, true};
}

std::string BraveParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/search?q={}", origin_, percent_encode(query.query));
  // The offset counts pages from zero: page 3 gives offset=2, and page 1 needs no parameter.
  if (query.page > 1) url += fmt::format("&offset={}", query.page - 1);
  switch (query.safesearch) {
    case SafeSearch::Off: break;
    case SafeSearch::Moderate: url += "&safesearch=moderate"; break;
    case SafeSearch::Strict: url += "&safesearch=strict"; break;
  }
  return url;
}

SearchExpected<Hits> BraveParser::parse(std::string_view html) const {
  const html::Selector result = QAVO_TRY(page::compile("div.snippet[data-type=\"web\"]"));
  const html::Selector title = QAVO_TRY(page::compile(".search-snippet-title"));
  const html::Selector link = QAVO_TRY(page::compile("a[href^=\"http\"]"));
  const html::Selector snippet = QAVO_TRY(page::compile(".generic-snippet .content, .snippet-description"));
  const html::Document doc = QAVO_TRY(page::parse(html));

  Hits hits;
  for (const html::Node element : result.select(doc.root())) {
    // The first link with an absolute address wins; relative links do not match the selector, and
    // an element without a match is skipped.
    const html::Node a = link.select_first(element);
    if (!a) continue;
    SearchResult hit;
    hit.url = std::string(a.attr_or_empty("href"));
    hit.title = page::first_text(element, title);
    hit.content = page::first_text(element, snippet);
    // A title is required, but a hit with an empty snippet is kept.
    if (hit.url.starts_with("http") && !hit.title.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace qavo::search
