#pragma once
// 360 Search result pages.
#include <string>
#include <string_view>

#include "libs/search/endpoints.hpp"
#include "libs/search/html_engine.hpp"

namespace qavo::search {

class So360Parser final : public HtmlParser {
 public:
  explicit So360Parser(const Endpoints& endpoints = {}) : origin_(endpoints.so360) {}

  // "360 Search", shortcut "360", weight 1.0, paging, no safe search.
  EngineConfig default_config() const override;
  // "/s?q={}", then "&pn={}" past page 1.
  std::string build_url(const SearchQuery& query) const override;
  // "li.res-list" elements; a link's data-mdurl wins over its href.
  SearchExpected<Hits> parse(std::string_view html) const override;

 private:
  std::string origin_;
};

}  // namespace qavo::search
