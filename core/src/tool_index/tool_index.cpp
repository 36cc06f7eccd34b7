/*
 * Ranks tools against the words of a request. search splits the query into terms, scores each
 * entry through compute_relevance, which sums the classify result of every term, then filters,
 * sorts and cuts the list. A disabled index and a query without terms skip the scoring and return
 * before the cut.
 */
#include "tool_index/tool_index.hpp"

#include <algorithm>

#include "platform/text/case.hpp"
#include "platform/text/chars.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo {
namespace {

bool not_alphanumeric(char32_t cp) { return !text::is_alphanumeric(cp); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

enum class Hit { none, partial, exact };

Hit classify(const std::string& term, const ToolEntry& entry) {
  // All keywords are tried for equality first, so an earlier partial match cannot hide an exact
  // one.
  if (std::ranges::find(entry.keywords, term) != entry.keywords.end()) return Hit::exact;
  for (const std::string& keyword : entry.keywords) {
    // Checked both ways: the term "files" meets the keyword "file", and "file" meets "files".
    if (contains(keyword, term) || contains(term, keyword)) return Hit::partial;
  }
  // The name is lower-cased per term on purpose: only terms that miss every
  // keyword get here, which is the rare case.
  if (contains(text::to_lower(entry.name), term)) return Hit::partial;
  return Hit::none;
}

}  // namespace

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::string_view piece : text::split_whitespace(query)) {
    // Only the ends are trimmed: "(Read-File)," becomes "read-file".
    std::string term = text::to_lower(text::trim_if(piece, not_alphanumeric));
    if (term.size() >= 2) terms.push_back(std::move(term));
  }
  return terms;
}

float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry) {
  if (terms.empty() || entry.keywords.empty()) return 0.0f;
  float sum = 0.0f;
  for (const std::string& term : terms) {
    switch (classify(term, entry)) {
      case Hit::exact: sum += 2.0f; break;
      case Hit::partial: sum += 0.5f; break;
      case Hit::none: break;
    }
  }
  // Terms "read" and "files" against keywords "read" and "file" give (2 + 0.5) / 4 = 0.625.
  return std::min(1.0f, sum / (2.0f * static_cast<float>(terms.size())));
}

std::vector<ToolMatch> ToolIndex::search(std::string_view query, std::size_t limit) const {
  std::vector<ToolMatch> matches;
  if (!enabled) {
    for (const auto& [name, entry] : entries) matches.push_back({entry.name, 1.0f, entry.always_include});
    return matches;
  }

  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) {
    // Nothing to score against: keep only what must always be offered, even
    // when always_include_enabled is off.
    for (const auto& [name, entry] : entries) {
      if (entry.always_include) matches.push_back({entry.name, 1.0f, true});
    }
    return matches;
  }

  for (const auto& [name, entry] : entries) {
    const float score = compute_relevance(terms, entry);
    // At the default threshold one partial hit among two terms passes (0.5 / 4 = 0.125), among
    // three it does not (0.5 / 6 = 0.083).
    if ((entry.always_include && always_include_enabled) || score >= threshold)
      matches.push_back({entry.name, score, entry.always_include});
  }
  // Stability keeps equal scores in the map's name order.
  std::ranges::stable_sort(matches, [](const ToolMatch& a, const ToolMatch& b) { return a.score > b.score; });
  // The cut follows the sort, so the lowest scores go first.
  matches.resize(std::min({matches.size(), max_results, limit}));
  return matches;
}

}  // namespace qavo
