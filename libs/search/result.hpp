#pragma once
// SearchResult: one hit; SearchResults: the merged outcome of one search.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qavo::search {

struct SearchResult {
  std::string url;
  std::string title;
  std::string content;                   // the snippet; may be empty
  std::set<std::string> engines;         // names of the engines that found it (filled when merged)
  std::vector<std::uint32_t> positions;  // its rank in each engine list, from 1 (filled when merged)
  double score = 0;                      // computed when merged
};

// The hits of one engine, in the engine's order.
using Hits = std::vector<SearchResult>;

struct SearchResults {
  std::vector<SearchResult> results;                        // highest score first
  std::vector<std::pair<std::string, std::string>> errors;  // (engine name, message), in engine order
  std::uint64_t search_time_ms = 0;                         // start of the search to the end of the merge
};

}  // namespace qavo::search
