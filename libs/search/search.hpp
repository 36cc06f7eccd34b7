#pragma once
// Search: the orchestrator. It picks the engines that may answer a query,
// runs them concurrently under one time limit, records each engine's success
// or failure in its health state, and merges their hits with the Aggregator.
#include <chrono>
#include <memory>
#include <vector>

#include "libs/search/aggregator.hpp"
#include "libs/search/engine.hpp"
#include "libs/search/error.hpp"
#include "libs/search/health.hpp"
#include "libs/search/query.hpp"
#include "libs/search/result.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::search {

class Search {
 public:
  // No engines, a time limit of 5 seconds, a health state of its own (3
  // failures in a row suspend an engine for 60 seconds).
  Search();
  // The same over a health state shared with other searches, so that a
  // suspension outlives this one.
  explicit Search(std::shared_ptr<SharedHealth> health);

  // The time limit of each engine within one search. A limit whose deadline
  // the clock cannot hold means no limit.
  void set_timeout(std::chrono::nanoseconds limit) { timeout_ = limit; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

  // Appends the engine and sets its name's weight to its weight (a later
  // engine of the same name replaces the earlier weight).
  void add_engine(std::shared_ptr<const Engine> engine);

  const std::vector<std::shared_ptr<const Engine>>& engines() const { return engines_; }
  const Aggregator& aggregator() const { return aggregator_; }
  const std::shared_ptr<SharedHealth>& health() const { return health_; }

  // The engines that take part in a search of `query`, in order: enabled,
  // not suspended, and holding one of the query's shortcuts (or, without
  // shortcuts, serving one of its categories).
  std::vector<std::shared_ptr<const Engine>> select_engines(const SearchQuery& query) const;

  // NoEngines without engines, InvalidQuery for a blank query; otherwise the
  // merged hits, with one error per engine that failed, timed out or was
  // left out while suspended. A time-out under a limit shorter than the
  // engine's own `timeout` is listed but not held against its health. The
  // Search must outlive the task.
  rt::Task<SearchExpected<SearchResults>> search(SearchQuery query) const;

 private:
  struct Selection;
  Selection select(const SearchQuery& query) const;

  std::vector<std::shared_ptr<const Engine>> engines_;
  std::chrono::nanoseconds timeout_ = std::chrono::seconds(5);
  Aggregator aggregator_;
  std::shared_ptr<SharedHealth> health_;
};

}  // namespace qavo::search
