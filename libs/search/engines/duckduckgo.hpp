#pragma once
// DuckDuckGo's plain-HTML result pages.
#include <string>
#include <string_view>

#include "libs/search/endpoints.hpp"
#include "libs/search/html_engine.hpp"

namespace qavo::search {

class DuckDuckGoParser final : public HtmlParser {
 public:
  explicit DuckDuckGoParser(const Endpoints& endpoints = {})
      : origin_(endpoints.duckduckgo), main_host_(endpoints.duckduckgo_main_host) {}

  // "DuckDuckGo", shortcut "ddg", weight 1.0, paging and safe search.
  EngineConfig default_config() const override;
  // "/html/?q={}", then "&s={}" past page 1, "&kp=-1" or "&kp=1" for
  // moderate or strict safe search, "&df=d|w|m|y" for a time range.
  std::string build_url(const SearchQuery& query) const override;
  // ".result" elements with a ".result__title a" link and a ".result__snippet".
  SearchExpected<Hits> parse(std::string_view html) const override;

  // The target of a link: for one of the service's redirect links, the
  // decoded value of its `uddg` parameter; any other link unchanged.
  std::string target_of(std::string_view href) const;

 private:
  std::string origin_;
  std::string main_host_;
};

}  // namespace qavo::search
