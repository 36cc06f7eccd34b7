/*
 * Builds a result-page address from the query and turns the returned page into hits through
 * page::linked_hits; the configured origin is the one thing kept between calls.
 */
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
  // data-mdurl holds the real target; href is the service's own redirect.
  return page::linked_hits(html, {"li.res-list", "h3 a", ".res-desc, .res-richdata"}, [&](html::Node link) {
    // A link with neither attribute yields an empty address, and linked_hits drops such a hit.
    return std::string(link.attr("data-mdurl").value_or(link.attr_or_empty("href")));
  });
}

}  // namespace qavo::search
