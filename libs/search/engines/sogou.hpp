#pragma once
// Sogou web result pages.
#include <string>
#include <string_view>

#include "libs/search/endpoints.hpp"
#include "libs/search/html_engine.hpp"

namespace qavo::search {

class SogouParser final : public HtmlParser {
 public:
  explicit SogouParser(const Endpoints& endpoints = {}) : origin_(endpoints.sogou) {}

  // "Sogou", shortcut "sogou", weight 1.0, paging, no safe search.
  EngineConfig default_config() const override;
  // "/web?query={}", then "&page={}" past page 1.
  std::string build_url(const SearchQuery& query) const override;
  // "div.vrwrap, div.rb" elements; links relative to the site made absolute.
  SearchExpected<Hits> parse(std::string_view html) const override;

 private:
  std::string origin_;
};

}  // namespace qavo::search
