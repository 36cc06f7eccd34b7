#pragma once
// Brave Search result pages.
#include <string>
#include <string_view>

#include "libs/search/endpoints.hpp"
#include "libs/search/html_engine.hpp"

namespace qavo::search {

class BraveParser final : public HtmlParser {
 public:
  explicit BraveParser(const Endpoints& endpoints = {}) : origin_(endpoints.brave) {}

  // "Brave", shortcut "brave", weight 1.0, paging and safe search.
  EngineConfig default_config() const override;
  // "/search?q={}", then "&offset={}" past page 1, "&safesearch=moderate|strict".
  std::string build_url(const SearchQuery& query) const override;
  // Web snippets with a title and an absolute link.
  SearchExpected<Hits> parse(std::string_view html) const override;

 private:
  std::string origin_;
};

}  // namespace qavo::search
