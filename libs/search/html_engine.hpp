#pragma once
// HtmlEngine: an engine that reads a search service's HTML result page
// through a per-service HtmlParser.
#include <memory>
#include <string>
#include <string_view>

#include "libs/search/engine.hpp"
#include "libs/search/fetcher.hpp"

namespace qavo::search {

class HtmlParser {
 public:
  virtual ~HtmlParser() = default;
  // The engine's settings: name, shortcut, weight and so on.
  virtual EngineConfig default_config() const = 0;
  // The address of the result page for the query.
  virtual std::string build_url(const SearchQuery& query) const = 0;
  // The hits of a result page in document order; an empty list for a page
  // without result elements.
  virtual SearchExpected<Hits> parse(std::string_view html) const = 0;
};

class HtmlEngine final : public Engine {
 public:
  // The parser's default settings and an HttpFetcher of its own.
  explicit HtmlEngine(std::shared_ptr<const HtmlParser> parser);
  HtmlEngine(std::shared_ptr<const HtmlParser> parser, std::shared_ptr<const PageFetcher> fetcher);

  const EngineConfig& config() const override { return config_; }
  // build_url, fetch, parse; an error of either step is the engine's error.
  rt::Task<SearchExpected<Hits>> search(std::shared_ptr<const SearchQuery> query) const override;

 private:
  EngineConfig config_;
  std::shared_ptr<const HtmlParser> parser_;
  std::shared_ptr<const PageFetcher> fetcher_;
};

}  // namespace qavo::search
