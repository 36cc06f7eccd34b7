/*
 * Reads the search settings from JSON; the outer record's reader relies on the two before it for
 * health and the engine entries.
 */
#include "config/search.hpp"

#include "platform/json/record.hpp"

namespace qavo {

json::Status read_json(json::In in, SearchHealthConfig& c) {
  return json::RecordReader(in, "struct SearchHealthConfig")
      .defaulted("maxFailures", c.max_failures)
      .defaulted("suspendSeconds", c.suspend_seconds)
      .read();
}

// An entry holding only a weight of 2 stays enabled and has no timeout of its own.
json::Status read_json(json::In in, SearchEngineConfig& c) {
  return json::RecordReader(in, "struct SearchEngineConfig")
      .defaulted("enabled", c.enabled)
      .defaulted("weight", c.weight)
      .optional("timeout", c.timeout)
      .read();
}

json::Status read_json(json::In in, SearchConfig& c) {
  return json::RecordReader(in, "struct SearchConfig")
      .defaulted("timeout", c.timeout)
      .optional("health", c.health)
      .defaulted("engine", c.engine)
      .read();
}

}  // namespace qavo
