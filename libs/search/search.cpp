#include "libs/search/search.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/ids/rfc3339.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::search {

namespace asio = boost::asio;

// An engine that takes part, or one that would have but is suspended.
struct Search::Selection {
  struct Entry {
    std::shared_ptr<const Engine> engine;
    std::optional<std::string> suspended;  // the error text of a suspended engine
  };
  std::vector<Entry> entries;  // in engine order
  std::size_t running = 0;     // entries without `suspended`
};

namespace {

// How one engine's part of a search ended.
struct EngineOutcome {
  std::string name;
  std::optional<Hits> hits;  // on success
  std::string error;         // on failure
  bool counts = true;        // whether the failure counts against the engine's health
};

bool wanted(const Engine& engine, const SearchQuery& query) {
  if (!query.engines.empty()) {
    for (const std::string& shortcut : query.engines)
      if (shortcut == engine.shortcut()) return true;
    return false;
  }
  for (const Category c : query.categories)
    for (const Category served : engine.config().categories)
      if (c == served) return true;
  return false;
}

EngineOutcome failed(std::string name, std::string error) {
  return EngineOutcome{std::move(name), std::nullopt, std::move(error)};
}

// One engine's search under the limit. The engine is started before the
// timer is looked at, so a search that completes without waiting is never
// timed out, even with a limit of 0.
rt::Task<EngineOutcome> run_engine(std::shared_ptr<const Engine> engine,
                                   std::shared_ptr<const SearchQuery> query, std::chrono::nanoseconds limit) {
  std::string name = engine->name();
  std::optional<SearchExpected<Hits>> done;
  try {
    const auto headroom = rt::Clock::time_point::max() - rt::Clock::now();
    auto task = engine->search(query);
    if (limit < headroom) {
      auto raced =
          co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(limit), std::move(task));
      if (!raced) {
        trace::warn("Engine {} timed out", name);
        EngineOutcome out = failed(std::move(name), "timed out");
        // A caller that gave less time than the engine asks for cut it off
        // itself: three hurried calls must not suspend a healthy service.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        out.counts = whole >= 0 && static_cast<std::uint64_t>(whole) >= engine->config().timeout;
        co_return out;
      }
      done.emplace(std::move(*raced));
    } else {
      done.emplace(co_await std::move(task));
    }
  } catch (const boost::system::system_error& e) {
    // The search itself being cancelled ends this part too.
    if (e.code() == asio::error::operation_aborted) throw;
    done.emplace(std::unexpected(SearchError::other(e.what())));
  } catch (const std::exception& e) {
    done.emplace(std::unexpected(SearchError::other(e.what())));
  }
  if (!*done) {
    std::string text = done->error().to_string();
    trace::warn("Engine {} failed: {}", name, text);
    co_return failed(std::move(name), std::move(text));
  }
  trace::debug("Engine {} returned {} results", name, (*done)->size());
  co_return EngineOutcome{std::move(name), std::move(**done), {}};
}

std::uint64_t elapsed_ms(rt::Clock::time_point start) {
  return ids::whole_millis(std::chrono::duration_cast<std::chrono::nanoseconds>(rt::Clock::now() - start));
}

}  // namespace

Search::Search() : Search(std::make_shared<SharedHealth>()) {}

Search::Search(std::shared_ptr<SharedHealth> health) : health_(std::move(health)) {}

void Search::add_engine(std::shared_ptr<const Engine> engine) {
  aggregator_.set_weight(engine->name(), engine->weight());
  engines_.push_back(std::move(engine));
}

Search::Selection Search::select(const SearchQuery& query) const {
  Selection out;
  health_->with([&](const HealthMonitor& health) {
    for (const auto& engine : engines_) {
      if (!engine->is_enabled()) continue;
      std::optional<std::string> suspended;
      if (health.is_suspended(engine->name())) {
        trace::debug("Engine {} is suspended, skipping", engine->name());
        const auto until = health.suspended_until_wall(engine->name());
        suspended = SearchError::engine_suspended(engine->name(), until ? ids::format_rfc3339(*until) : "now")
                        .to_string();
      }
      if (!wanted(*engine, query)) continue;
      if (!suspended) ++out.running;
      out.entries.push_back(Selection::Entry{engine, std::move(suspended)});
    }
  });
  return out;
}

std::vector<std::shared_ptr<const Engine>> Search::select_engines(const SearchQuery& query) const {
  std::vector<std::shared_ptr<const Engine>> out;
  for (auto& entry : select(query).entries)
    if (!entry.suspended) out.push_back(std::move(entry.engine));
  return out;
}

rt::Task<SearchExpected<SearchResults>> Search::search(SearchQuery q) const {
  if (engines_.empty()) co_return std::unexpected(SearchError::no_engines());
  if (text::trim(q.query).empty())
    co_return std::unexpected(SearchError::invalid_query("Query cannot be empty"));

  const auto start = rt::Clock::now();
  const auto query = std::make_shared<const SearchQuery>(std::move(q));
  Selection selection = select(*query);
  trace::debug("Searching {} engines", selection.running);

  // Every selected engine runs as a child of this coroutine; all are awaited.
  std::vector<rt::Task<EngineOutcome>> runs;
  for (const auto& entry : selection.entries)
    if (!entry.suspended) runs.push_back(run_engine(entry.engine, query, timeout_));
  std::vector<EngineOutcome> ran;
  if (!runs.empty()) {
    auto outcomes = co_await rt::join_all(std::move(runs));
    for (const auto& outcome : outcomes)
      if (!outcome) std::rethrow_exception(outcome.error());
    ran.reserve(outcomes.size());
    for (auto& outcome : outcomes) ran.push_back(std::move(*outcome));
  }

  // Outcomes in engine order, suspended engines among them.
  std::vector<EngineHits> successes;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::string> failed_names;
  std::size_t next = 0;
  for (auto& entry : selection.entries) {
    if (entry.suspended) {
      failures.emplace_back(entry.engine->name(), std::move(*entry.suspended));
      continue;
    }
    EngineOutcome& outcome = ran[next++];
    if (outcome.hits) {
      successes.emplace_back(std::move(outcome.name), std::move(*outcome.hits));
    } else {
      if (outcome.counts) failed_names.push_back(outcome.name);
      failures.emplace_back(std::move(outcome.name), std::move(outcome.error));
    }
  }

  health_->with([&](HealthMonitor& health) {
    for (const auto& [name, hits] : successes) health.record_success(name);
    for (const auto& name : failed_names) health.record_failure(name);
  });

  SearchResults results = aggregator_.aggregate(std::move(successes));
  results.errors = std::move(failures);
  results.search_time_ms = elapsed_ms(start);
  co_return results;
}

}  // namespace qavo::search
