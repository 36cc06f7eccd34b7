#pragma once
// Engine: one web search service. Engines are held by shared_ptr and may
// search for several queries at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/search/error.hpp"
#include "libs/search/query.hpp"
#include "libs/search/result.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::search {

struct EngineConfig {
  std::string name;                  // display name; the key of its weight and health state
  std::string shortcut;              // the code a query's `engines` list selects it by
  std::vector<Category> categories;  // the categories it serves
  double weight = 1.0;               // its factor in the score
  // Seconds. The search's own limit applies instead; a time-out under a
  // shorter limit than this is the caller's haste, not held against the engine.
  std::uint64_t timeout = 5;
  bool enabled = true;      // a disabled engine is never asked
  bool paging = false;      // descriptive: the service has result pages
  bool safesearch = false;  // descriptive: the service filters results
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual const EngineConfig& config() const = 0;
  // The hits of one result page, in the service's order. The engine is kept
  // alive by its caller until the task completes.
  virtual rt::Task<SearchExpected<Hits>> search(std::shared_ptr<const SearchQuery> query) const = 0;

  const std::string& name() const { return config().name; }
  const std::string& shortcut() const { return config().shortcut; }
  double weight() const { return config().weight; }
  bool is_enabled() const { return config().enabled; }
};

}  // namespace qavo::search
