#include "libs/search/aggregator.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/text/case.hpp"

namespace qavo::search {

namespace {

std::string_view strip_prefix_repeatedly(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// A second copy of a hit: every engine that found it, every position, and
// the longer title and snippet (the first on equal length). The address
// stays the first one seen.
void merge_into(SearchResult& stored, SearchResult&& hit) {
  if (hit.title.size() > stored.title.size()) stored.title = std::move(hit.title);
  if (hit.content.size() > stored.content.size()) stored.content = std::move(hit.content);
}

}  // namespace

std::string address_key(std::string_view url) {
  std::string_view s = strip_prefix_repeatedly(url, "https://");
  s = strip_prefix_repeatedly(s, "http://");
  while (s.ends_with('/')) s.remove_suffix(1);
  return text::to_lower(s);
}

SearchResults Aggregator::aggregate(std::vector<EngineHits> lists) const {
  // Hits in first-seen order, found again by key.
  std::vector<SearchResult> merged;
  std::unordered_map<std::string, std::size_t> by_key;
  for (auto& [engine, hits] : lists) {
    std::uint32_t position = 0;
    for (SearchResult& hit : hits) {
      ++position;
      auto [it, fresh] = by_key.try_emplace(address_key(hit.url), merged.size());
      if (fresh) {
        merged.push_back(std::move(hit));
      } else {
        merge_into(merged[it->second], std::move(hit));
      }
      SearchResult& stored = merged[it->second];
      stored.engines.insert(engine);
      stored.positions.push_back(position);
    }
  }

  for (SearchResult& hit : merged) {
    double weight = 1.0;
    for (const std::string& name : hit.engines) {
      const auto w = weights_.find(name);
      if (w != weights_.end()) weight *= w->second;
    }
    double by_rank = 0;
    for (const std::uint32_t p : hit.positions) by_rank += 1.0 / p;
    hit.score = static_cast<double>(hit.engines.size()) * weight * by_rank;
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return SearchResults{std::move(merged), {}, 0};
}

}  // namespace qavo::search
