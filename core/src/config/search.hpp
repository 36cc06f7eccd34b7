#pragma once
// The web search settings of the configuration file (its `search` entry):
// a default time limit, optional engine-health settings and per-engine
// settings keyed by engine code.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json/in.hpp"

namespace qavo {

struct SearchHealthConfig {
  std::uint32_t max_failures = 3;      // `maxFailures`: failures before an engine is suspended
  std::uint64_t suspend_seconds = 60;  // `suspendSeconds`: how long a suspension lasts

  bool operator==(const SearchHealthConfig&) const = default;
};

struct SearchEngineConfig {
  bool enabled = true;                   // `enabled`
  double weight = 1.0;                   // `weight`
  std::optional<std::uint64_t> timeout;  // `timeout`, seconds

  bool operator==(const SearchEngineConfig&) const = default;
};

struct SearchConfig {
  std::uint64_t timeout = 10;                        // `timeout`, seconds
  std::optional<SearchHealthConfig> health;          // `health`
  std::map<std::string, SearchEngineConfig> engine;  // `engine`, by engine code

  bool operator==(const SearchConfig&) const = default;
};

// Strict readers: exact keys, unknown keys ignored, absent keys keep the
// defaults above, a wrong JSON type fails naming the record.
json::Status read_json(json::In in, SearchHealthConfig& c);
json::Status read_json(json::In in, SearchEngineConfig& c);
json::Status read_json(json::In in, SearchConfig& c);

}  // namespace qavo
