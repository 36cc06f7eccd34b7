/*
 * Builds DuckDuckGo request addresses from a query and reads hits from the returned HTML. parse
 * leaves the walk over the page to page::linked_hits and passes it target_of, which replaces
 * redirect links by the address they lead to.
 */
#include "libs/search/engines/duckduckgo.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "libs/search/engines/page.hpp"
#include "libs/search/percent.hpp"
#include "platform/base/try.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::search {

EngineConfig DuckDuckGoParser::default_config() const {
  return EngineConfig{"DuckDuckGo", "ddg", {Category::General}, 1.0, 5, true, true, true};
}

std::string DuckDuckGoParser::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/html/?q={}", origin_, percent_encode(query.query));
  // The offset counts results, 30 to a page: page 3 gives (3 - 1) * 30 = 60. Widening to 64 bits
  // before multiplying keeps a large page number from wrapping.
  if (query.page > 1) url += fmt::format("&s={}", (std::uint64_t{query.page} - 1) * 30);
  switch (query.safesearch) {
    case SafeSearch::Off: break;
    case SafeSearch::Moderate: url += "&kp=-1"; break;
    case SafeSearch::Strict: url += "&kp=1"; break;
  }
  if (query.time_range) {
    switch (*query.time_range) {
      case TimeRange::Day: url += "&df=d"; break;
      case TimeRange::Week: url += "&df=w"; break;
      case TimeRange::Month: url += "&df=m"; break;
      case TimeRange::Year: url += "&df=y"; break;
    }
  }
  return url;
}

// Redirect links look like //<main host>/l/?uddg=<encoded target>&rut=...
// The target is cut at the parameter's end before it is decoded, so that an
// ampersand inside the target (encoded as %26) stays part of it.
std::string DuckDuckGoParser::target_of(std::string_view href) const {
  const std::string redirect = fmt::format("//{}/l/", main_host_);
  if (!href.starts_with(redirect)) return std::string(href);
  std::string_view rest = href.substr(redirect.size());
  if (rest.starts_with('?')) rest.remove_prefix(1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // Without a further ampersand amp is npos, and substr then takes the whole rest, so the last
    // parameter needs no case of its own.
    const std::string_view param = rest.substr(0, amp);
    if (param.starts_with("uddg=")) {
      std::string target = percent_decode(param.substr(5));
      // An empty or malformed target falls back to the redirect link itself, which keeps the hit
      // instead of losing it.
      if (target.empty() || !text::is_valid_utf8(target)) return std::string(href);
      return target;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::string(href);
}

SearchExpected<Hits> DuckDuckGoParser::parse(std::string_view html) const {
  // A link without an href yields an empty address, and linked_hits drops such a hit.
  return page::linked_hits(html, {".result", ".result__title a", ".result__snippet"},
                           [&](html::Node link) { return target_of(link.attr_or_empty("href")); });
}

}  // namespace qavo::search
