/*
 * Queries the MediaWiki search API and turns its JSON into hits. search builds the address, awaits
 * the fetcher and hands the body to parse, which reads it through the read_json overloads from the
 * response down to the single entry. Titles are read but no addresses, so parse builds each
 * article's address from its title, on the same origin the request went to.
 */
#include "libs/search/engines/wikipedia.hpp"

#include <fmt/core.h>

#include <utility>

#include "libs/search/fetcher_http.hpp"
#include "libs/search/percent.hpp"
#include "platform/json/record.hpp"

namespace qavo::search {

namespace {

// The article address of a title: blanks become "_". The three characters
// that would end or change the path ("%", "?", "#") are percent-encoded so
// that "C#" leads to its own article, not to "C".
std::string article_path(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (const char c : title) {
    // The output is never rescanned, so the "%" of an added "%3F" is not encoded again: "Who?
    // 100%" gives "Who%3F_100%25".
    switch (c) {
      case ' ': out.push_back('_'); break;
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

json::Status read_json(json::In in, WikiSearchResult& r) {
  return json::RecordReader(in, "struct WikiSearchResult")
      .required("title", r.title)
      .required("snippet", r.snippet)
      .required("pageid", r.pageid)
      .read();
}

json::Status read_json(json::In in, WikiQuery& q) {
  return json::RecordReader(in, "struct WikiQuery").required("search", q.search).read();
}

json::Status read_json(json::In in, WikiResponse& r) {
  return json::RecordReader(in, "struct WikiResponse").optional("query", r.query).read();
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  // "a <b>c</b>" gives "a c". A ">" outside a tag is dropped too, and a "<" that is never closed
  // swallows the rest.
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

Wikipedia::Wikipedia(const Endpoints& endpoints) : Wikipedia(endpoints, std::make_shared<HttpFetcher>()) {}

// origin_ is computed from language_, so language_ must stay declared before it: members
// initialise in declaration order.
Wikipedia::Wikipedia(const Endpoints& endpoints, std::shared_ptr<const PageFetcher> fetcher)
    : config_(default_config()), origin_(endpoints.wikipedia_for(language_)), fetcher_(std::move(fetcher)) {}

EngineConfig Wikipedia::default_config() {
  return EngineConfig{"Wikipedia", "wiki", {Category::General}, 1.2, 5, true, false, false};
}

std::string Wikipedia::build_url(const SearchQuery& query) const {
  std::string url = fmt::format("{}/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit=10",
                                origin_, percent_encode(query.query));
  // The offset counts hits, so its factor must match srlimit: page 3 starts at 20. Widening to 64
  // bits keeps a large page number from wrapping, and the guard keeps page 0 from underflowing.
  if (query.page > 1) url += fmt::format("&sroffset={}", (std::uint64_t{query.page} - 1) * 10);
  return url;
}

SearchExpected<Hits> Wikipedia::parse(std::string_view body) const {
  auto answer = json::from_text<WikiResponse>(body);
  if (!answer) return std::unexpected(SearchError::http(answer.error().to_string()));
  Hits hits;
  if (!answer->query) return hits;
  for (WikiSearchResult& entry : answer->query->search) {
    SearchResult hit;
    // Must come before entry.title is moved from below.
    hit.url = fmt::format("{}/wiki/{}", origin_, article_path(entry.title));
    hit.title = std::move(entry.title);
    hit.content = strip_html_tags(entry.snippet);
    hits.push_back(std::move(hit));
  }
  return hits;
}

rt::Task<SearchExpected<Hits>> Wikipedia::search(std::shared_ptr<const SearchQuery> query) const {
  std::string url = build_url(*query);
  auto body = co_await fetcher_->fetch(std::move(url));
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return parse(*body);
}

}  // namespace qavo::search
