#include "libs/search/engines/so360.hpp"

#include <fmt/core.h>

#include "libs/search/engines/page.hpp"
#include "libs/search/percent.hpp"
#include "platform/base/try.hpp"

namespace qavo::search {

EngineConfig So360Parser::default_config() const {
  return EngineConfig{"360 Search", "360", {Category::General}, 1.0, 5, true, true, false};
}

std::string So360Parser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/s?q={}", origin_, percent_encode(query.query));
  if (query.page > 1) url += fmt::format("&pn={}", query.page);
  return url;
}

SearchExpected<Hits> So360Parser::parse(std::string_view html) const {
  const html::Selector result = QAVO_TRY(page::compile("li.res-list"));
  const html::Selector title_link = QAVO_TRY(page::compile("h3 a"));
  const html::Selector snippet = QAVO_TRY(page::compile(".res-desc, .res-richdata"));
  const html::Document doc = QAVO_TRY(page::parse(html));

  Hits hits;
  for (const html::Node element : result.select(doc.root())) {
    const html::Node link = title_link.select_first(element);
    if (!link) continue;
    SearchResult hit;
    hit.title = page::text_of(link);
    // The real target; href is the service's own redirect.
    hit.url = std::string(link.attr("data-mdurl").value_or(link.attr_or_empty("href")));
    hit.content = page::first_text(element, snippet);
    if (!hit.title.empty() && !hit.url.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace qavo::search
