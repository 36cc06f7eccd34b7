#pragma once
// A keyword index over the tool catalogue: scores every tool against the
// words of a request and returns the relevant ones, best first.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qavo {

struct ToolEntry {
  std::string name;                   // as in the tool's definition; also searched
  std::string description;            // kept with the entry; not scored
  std::vector<std::string> keywords;  // compared exactly as stored (case-sensitive)
  bool always_include = false;        // kept whatever the query
};

struct ToolMatch {
  std::string name;
  float score = 0.0f;
  bool always_include = false;

  bool operator==(const ToolMatch&) const = default;
};

struct ToolIndex {
  std::map<std::string, ToolEntry> entries;  // by tool name; ties keep this order
  std::size_t max_results = 10;              // most matches a search returns
  float threshold = 0.1f;                    // least score with which an entry matches
  bool always_include_enabled = true;        // always_include entries match at any score
  bool enabled = true;                       // false: every search returns every entry

  // The matching entries, best first, at most min(max_results, limit) of
  // them. A query without terms returns the always_include entries (score 1).
  std::vector<ToolMatch> search(std::string_view query, std::size_t limit) const;
};

// The terms of a query: its white-space separated words without leading and
// trailing non-alphanumeric characters, lower-cased, and at least 2 bytes
// long. Order and repetitions are kept.
std::vector<std::string> query_terms(std::string_view query);

// From 0 to 1: each term counts 2 when a keyword equals it, 0.5 when a
// keyword contains it or it contains a keyword, or else when the lower-cased
// name contains it; the sum is divided by twice the number of terms. An
// entry without keywords scores 0.
float compute_relevance(const std::vector<std::string>& terms, const ToolEntry& entry);

}  // namespace qavo
