/*
 * Fills the settings records of the memory facade from JSON, each reader binding its keys to the
 * fields of one record and returning the first failure as a status.
 */
#include "memory/memory_config.hpp"

#include "platform/json/config_reader.hpp"
#include "platform/json/read.hpp"

namespace qavo::memory {

json::Status read_json(json::In in, RelevanceConfig& c) {
  return json::ConfigReader(in, "struct RelevanceConfig")
      .defaulted("decayDays", c.decay_days)
      .defaulted("importanceWeight", c.importance_weight)
      .defaulted("recencyWeight", c.recency_weight)
      .read();
}

json::Status read_json(json::In in, PrunePolicy& c) {
  return json::ConfigReader(in, "struct PrunePolicy")
      .defaulted("maxAgeDays", c.max_age_days)
      .defaulted("minImportanceToKeep", c.min_importance_to_keep)
      .defaulted("maxItems", c.max_items)
      .read();
}

// `prunePolicy` is the one key read as optional, so that a configuration without it leaves no
// policy at all, which differs from a policy holding default values.
json::Status read_json(json::In in, MemoryConfig& c) {
  return json::ConfigReader(in, "struct MemoryConfig")
      .defaulted("relevance", c.relevance)
      .defaulted("maxShortTerm", c.max_short_term)
      .defaulted("maxWorking", c.max_working)
      .optional("prunePolicy", c.prune_policy)
      .defaulted("pruneIntervalSecs", c.prune_interval_secs)
      .read();
}

}  // namespace qavo::memory
