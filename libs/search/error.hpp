#pragma once
// SearchError: the one error of the search library, a kind with the text it
// carries. `to_string` gives the text shown to users and models.
#include <expected>
#include <string>

namespace qavo::search {

enum class SearchErrorKind {
  Http,             // a request that failed, a body that could not be read or understood
  Parse,            // a result page that could not be parsed
  EngineSuspended,  // an engine skipped while its health monitor suspends it
  Timeout,          // the search as a whole ran out of time
  NoEngines,        // a search without engines
  InvalidQuery,     // a query that cannot be searched
  Url,              // an address that cannot be parsed
  Browser,          // a failure of a browser-driven engine
  Other,
};

class SearchError {
 public:
  static SearchError http(std::string message) { return {SearchErrorKind::Http, std::move(message)}; }
  static SearchError parse(std::string message) { return {SearchErrorKind::Parse, std::move(message)}; }
  static SearchError engine_suspended(std::string engine, std::string until) {
    return {SearchErrorKind::EngineSuspended, std::move(engine), std::move(until)};
  }
  static SearchError timeout() { return {SearchErrorKind::Timeout, {}}; }
  static SearchError no_engines() { return {SearchErrorKind::NoEngines, {}}; }
  static SearchError invalid_query(std::string message) {
    return {SearchErrorKind::InvalidQuery, std::move(message)};
  }
  static SearchError url(std::string message) { return {SearchErrorKind::Url, std::move(message)}; }
  static SearchError browser(std::string message) { return {SearchErrorKind::Browser, std::move(message)}; }
  static SearchError other(std::string message) { return {SearchErrorKind::Other, std::move(message)}; }

  SearchErrorKind kind() const { return kind_; }
  // The carried text (the engine name for EngineSuspended); empty for kinds without one.
  const std::string& detail() const { return detail_; }

  // "HTTP request failed: {}", "Failed to parse response: {}", "Engine '{}' is
  // suspended until {}", "Search timeout exceeded", "No search engines
  // configured", "Invalid query: {}", "URL parsing error: {}", "Browser
  // error: {}", or the text alone for Other.
  std::string to_string() const;

 private:
  SearchError(SearchErrorKind kind, std::string detail, std::string extra = {})
      : kind_(kind), detail_(std::move(detail)), extra_(std::move(extra)) {}

  SearchErrorKind kind_;
  std::string detail_;
  std::string extra_;  // the time text of EngineSuspended
};

template <class T>
using SearchExpected = std::expected<T, SearchError>;

}  // namespace qavo::search
