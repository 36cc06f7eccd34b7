#pragma once
// The settings of the memory facade, also the record of the configuration
// file's `memory` entry: limits, relevance weights, and the prune policy
// with its interval. Every key is optional and takes the default below.
#include <cstdint>
#include <optional>

#include "platform/json/in.hpp"

namespace qavo::memory {

// The weights of the relevance score.
struct RelevanceConfig {
  float decay_days = 30.0f;        // `decayDays`: days over which recency decays by a factor e
  float importance_weight = 0.7f;  // `importanceWeight`
  float recency_weight = 0.3f;     // `recencyWeight`

  bool operator==(const RelevanceConfig&) const = default;
};

// The limits applied when a store is pruned.
struct PrunePolicy {
  std::uint32_t max_age_days = 90;      // `maxAgeDays`: older items may be removed
  float min_importance_to_keep = 0.5f;  // `minImportanceToKeep`
  std::uint64_t max_items = 0;          // `maxItems`: most items kept after the age pass; 0 = no limit

  bool operator==(const PrunePolicy&) const = default;
};

struct MemoryConfig {
  RelevanceConfig relevance;                 // `relevance`
  std::uint64_t max_short_term = 100;        // `maxShortTerm`: bound of the short-term list
  std::uint64_t max_working = 10;            // `maxWorking`
  std::optional<PrunePolicy> prune_policy;   // `prunePolicy`: present starts the prune task
  std::uint64_t prune_interval_secs = 3600;  // `pruneIntervalSecs`: period of the prune task

  bool operator==(const MemoryConfig&) const = default;
};

// Strict readers: exact keys, every key optional, unknown keys ignored (with
// a warning), a repeated key or a wrong JSON type fails naming the record.
json::Status read_json(json::In in, RelevanceConfig& c);
json::Status read_json(json::In in, PrunePolicy& c);
json::Status read_json(json::In in, MemoryConfig& c);

}  // namespace qavo::memory
