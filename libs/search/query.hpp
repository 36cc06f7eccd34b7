#pragma once
// SearchQuery: what one search asks for. Engines read the fields they
// support and ignore the rest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qavo::search {

enum class Category { General };
enum class SafeSearch { Off, Moderate, Strict };
enum class TimeRange { Day, Week, Month, Year };

struct SearchQuery {
  // The text unchanged, page 1, the general category, no engine restriction,
  // no language, safe search off, no time range.
  explicit SearchQuery(std::string text) : query(std::move(text)) {}

  std::string query;                                    // the words to search for
  std::vector<Category> categories{Category::General};  // engines serving one of these take part
  std::vector<std::string> engines;                     // engine shortcuts; empty: no restriction
  std::optional<std::string> language;                  // language code; no engine reads it
  std::uint32_t page = 1;                               // result page, counted from 1
  SafeSearch safesearch = SafeSearch::Off;
  std::optional<TimeRange> time_range;
};

}  // namespace qavo::search
