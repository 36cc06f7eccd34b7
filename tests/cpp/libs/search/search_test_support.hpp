#pragma once
// Shared helpers of the search library's tests: scripted engines and hits.
// The bodies are in search_test_support.cpp.
#include <atomic>
#include <memory>
#include <string>

#include "libs/search/engine.hpp"

namespace qavo::search::testing {

SearchResult hit(std::string url, std::string title = "t", std::string content = "");

EngineConfig config_of(std::string name, std::string shortcut, double weight = 1.0);

// An engine that answers from a script: hits, an error, a wait that only
// cancellation ends, or an exception. Counts its calls.
class ScriptedEngine final : public Engine {
 public:
  enum class Mode { Hits, Fail, Stall, Throw };

  ScriptedEngine(EngineConfig config, Mode mode, Hits hits = {});

  static std::shared_ptr<ScriptedEngine> answering(EngineConfig config, Hits hits);
  static std::shared_ptr<ScriptedEngine> failing(EngineConfig config);
  static std::shared_ptr<ScriptedEngine> stalling(EngineConfig config);

  const EngineConfig& config() const override { return config_; }
  EngineConfig& mutable_config() { return config_; }

  rt::Task<SearchExpected<Hits>> search(std::shared_ptr<const SearchQuery> query) const override;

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
