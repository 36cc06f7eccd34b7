#pragma once
// Shared helpers of the search library's tests: scripted engines and hits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/search/engine.hpp"
#include "platform/runtime/time.hpp"

namespace qavo::search::testing {

inline SearchResult hit(std::string url, std::string title = "t", std::string content = "") {
  SearchResult r;
  r.url = std::move(url);
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

inline EngineConfig config_of(std::string name, std::string shortcut, double weight = 1.0) {
  return EngineConfig{
      std::move(name), std::move(shortcut), {Category::General}, weight, 5, true, false, false};
}

// An engine that answers from a script: hits, an error, a wait that only
// cancellation ends, or an exception. Counts its calls.
class ScriptedEngine final : public Engine {
 public:
  enum class Mode { Hits, Fail, Stall, Throw };

  ScriptedEngine(EngineConfig config, Mode mode, Hits hits = {})
      : config_(std::move(config)), mode_(mode), hits_(std::move(hits)) {}

  static std::shared_ptr<ScriptedEngine> answering(EngineConfig config, Hits hits) {
    return std::make_shared<ScriptedEngine>(std::move(config), Mode::Hits, std::move(hits));
  }
  static std::shared_ptr<ScriptedEngine> failing(EngineConfig config) {
    return std::make_shared<ScriptedEngine>(std::move(config), Mode::Fail);
  }
  static std::shared_ptr<ScriptedEngine> stalling(EngineConfig config) {
    return std::make_shared<ScriptedEngine>(std::move(config), Mode::Stall);
  }

  const EngineConfig& config() const override { return config_; }
  EngineConfig& mutable_config() { return config_; }

  rt::Task<SearchExpected<Hits>> search(std::shared_ptr<const SearchQuery> query) const override {
    calls_.fetch_add(1);
    last_query_ = query;
    switch (mode_) {
      case Mode::Hits: co_return hits_;
      case Mode::Fail: co_return std::unexpected(SearchError::http("connection refused"));
      case Mode::Stall: co_await rt::sleep(std::chrono::hours(1)); co_return hits_;
      case Mode::Throw: throw std::runtime_error("engine exploded");
    }
    co_return hits_;
  }

  int calls() const { return calls_.load(); }
  std::shared_ptr<const SearchQuery> last_query() const { return last_query_; }

 private:
  EngineConfig config_;
  Mode mode_;
  Hits hits_;
  mutable std::atomic<int> calls_{0};
  mutable std::shared_ptr<const SearchQuery> last_query_;
};

}  // namespace qavo::search::testing
