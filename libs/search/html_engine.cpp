/*
 * Runs one search as address, download and parse, leaving what differs between services to the
 * parser and the transport to the fetcher.
 */
#include "libs/search/html_engine.hpp"

#include <utility>

#include "libs/search/fetcher_http.hpp"

namespace qavo::search {

HtmlEngine::HtmlEngine(std::shared_ptr<const HtmlParser> parser)
    : HtmlEngine(std::move(parser), std::make_shared<HttpFetcher>()) {}

// config_ is declared before parser_, so the parser is read before it is moved from; it must not
// be null.
HtmlEngine::HtmlEngine(std::shared_ptr<const HtmlParser> parser, std::shared_ptr<const PageFetcher> fetcher)
    : config_(parser->default_config()), parser_(std::move(parser)), fetcher_(std::move(fetcher)) {}

rt::Task<SearchExpected<Hits>> HtmlEngine::search(std::shared_ptr<const SearchQuery> query) const {
  std::string url = parser_->build_url(*query);
  auto body = co_await fetcher_->fetch(std::move(url));
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return parser_->parse(*body);
}

}  // namespace qavo::search
