/*
 * Builds the hits, settings and scripted engines that search tests run against. A factory fixes
 * the engine's mode; the search() coroutine first records the call and its query and then acts on
 * that mode, so calls() and last_query() also cover runs that fail, stall or throw.
 */
#include "search_test_support.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/runtime/time.hpp"

namespace qavo::search::testing {

SearchResult hit(std::string url, std::string title, std::string content) {
  SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

EngineConfig config_of(std::string name, std::string shortcut, double weight) {
  // The values are positional, so they must stay in the order EngineConfig expects.
  return EngineConfig{
      std::move(name), std::move(shortcut), {Category::General}, weight, 5, true, false, false};
}

ScriptedEngine::ScriptedEngine(EngineConfig config, Mode mode, Hits hits)
    : config_(std::move(config)), mode_(mode), hits_(std::move(hits)) {}

std::shared_ptr<ScriptedEngine> ScriptedEngine::answering(EngineConfig config, Hits hits) {
  return std::make_shared<ScriptedEngine>(std::move(config), Mode::Hits, std::move(hits));
}

std::shared_ptr<ScriptedEngine> ScriptedEngine::failing(EngineConfig config) {
  return std::make_shared<ScriptedEngine>(std::move(config), Mode::Fail);
}

std::shared_ptr<ScriptedEngine> ScriptedEngine::stalling(EngineConfig config) {
  return std::make_shared<ScriptedEngine>(std::move(config), Mode::Stall);
}

rt::Task<SearchExpected<Hits>> ScriptedEngine::search(std::shared_ptr<const SearchQuery> query) const {
  calls_.fetch_add(1);
  last_query_ = query;
  switch (mode_) {
    // Returns a copy of the member, so a second call gets the same hits.
    case Mode::Hits: co_return hits_;
    case Mode::Fail: co_return std::unexpected(SearchError::http("connection refused"));
    case Mode::Stall: co_await rt::sleep(std::chrono::hours(1)); co_return hits_;
    // No factory sets this mode; a test passes Mode::Throw to the constructor.
    case Mode::Throw: throw std::runtime_error("engine exploded");
  }
  co_return hits_;
}

}  // namespace qavo::search::testing
