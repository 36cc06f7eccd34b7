#pragma once
// Wikipedia through its search API, read as JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/search/endpoints.hpp"
#include "libs/search/engine.hpp"
#include "libs/search/fetcher.hpp"
#include "platform/json/in.hpp"

namespace qavo::search {

// The parts of the API's answer that are read.
struct WikiSearchResult {
  std::string title;
  std::string snippet;  // HTML
  std::uint64_t pageid = 0;
};
struct WikiQuery {
  std::vector<WikiSearchResult> search;
};
struct WikiResponse {
  std::optional<WikiQuery> query;  // absent: no hits
};
json::Status read_json(json::In in, WikiSearchResult& r);
json::Status read_json(json::In in, WikiQuery& q);
json::Status read_json(json::In in, WikiResponse& r);

// The text outside "<...>" tags; the brackets themselves are dropped,
// character references are kept as they are, nothing is trimmed.
std::string strip_html_tags(std::string_view text);

class Wikipedia final : public Engine {
 public:
  // The English edition through an HttpFetcher of its own.
  explicit Wikipedia(const Endpoints& endpoints = {});
  // The English edition through `fetcher`.
  Wikipedia(const Endpoints& endpoints, std::shared_ptr<const PageFetcher> fetcher);

  // "Wikipedia", shortcut "wiki", weight 1.2, no paging, no safe search.
  static EngineConfig default_config();

  const EngineConfig& config() const override { return config_; }
  // At most 10 hits a page; Http for a failed request or an answer that is
  // not the API's JSON.
  rt::Task<SearchExpected<Hits>> search(std::shared_ptr<const SearchQuery> query) const override;

  // "/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit=10",
  // then "&sroffset={}" past page 1.
  std::string build_url(const SearchQuery& query) const;
  // The hits of an answer's text.
  SearchExpected<Hits> parse(std::string_view body) const;

 private:
  EngineConfig config_;
  std::string language_ = "en";
  std::string origin_;  // the edition's scheme and host
  std::shared_ptr<const PageFetcher> fetcher_;
};

}  // namespace qavo::search
