/*
 * Builds the result-page address and reads the hits from the page, passing each title link's href
 * through absolute so that site-relative ones become full addresses.
 */
#include "libs/search/engines/sogou.hpp"

#include <fmt/core.h>

#include "libs/search/engines/page.hpp"
#include "libs/search/percent.hpp"
#include "platform/base/try.hpp"

namespace qavo::search {

namespace {

// A link relative to the site gets the site's origin; a scheme-relative one
// ("//host/...") only its scheme.
std::string absolute(std::string_view href, const std::string& origin) {
  if (href.starts_with("//")) {
    const std::size_t colon = origin.find(':');
    return fmt::format("{}:{}", colon == std::string::npos ? "https" : origin.substr(0, colon), href);
  }
  if (href.starts_with('/')) return origin + std::string(href);
  // Reached by an href without a leading slash; an empty one stays empty, so linked_hits drops the
  // hit.
  return std::string(href);
}

}  // namespace

EngineConfig SogouParser::default_config() const {
  return EngineConfig{"Sogou", "sogou", {Category::General}, 1.0, 5, true, true, false};
}

std::string SogouParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/web?query={}", origin_, percent_encode(query.query));
  if (query.page > 1) url += fmt::format("&page={}", query.page);
  return url;
}

SearchExpected<Hits> SogouParser::parse(std::string_view html) const {
  return page::linked_hits(html,
                           {"div.vrwrap, div.rb", "h3 a, .vr-title a", ".str-text, .str_info, .space-txt"},
                           [&](html::Node link) { return absolute(link.attr_or_empty("href"), origin_); });
}

}  // namespace qavo::search
