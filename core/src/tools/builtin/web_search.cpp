/*
 * Runs one web search per call: the arguments are read and capped, engine codes are turned into
 * engines, and the merged results become numbered text or JSON. Each call builds its own searcher,
 * while the health state passed to it outlives the call and is shared, by default with the other
 * tools of the process. Engines have to be added before the search starts, as a call left with
 * none ends there. A search that fails as a whole gives a failed output; errors of single engines
 * are appended to the text forms.
 */
#include "tools/builtin/web_search.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "libs/search/engines/brave.hpp"
#include "libs/search/engines/duckduckgo.hpp"
#include "libs/search/engines/so360.hpp"
#include "libs/search/engines/sogou.hpp"
#include "libs/search/engines/wikipedia.hpp"
#include "libs/search/html_engine.hpp"
#include "libs/search/proxy.hpp"
#include "libs/search/search.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"
#include "tools/builtin/schema.hpp"

namespace qavo::tools::builtin {

namespace {

// One health state for the process: a service that keeps failing stays
// suspended for its period, whichever session asks next. A child made by
// fork has its own, under a lock no thread of the parent can have left held.
struct ProcessHealth {
  // Held by shared_ptr because every tool keeps a reference of its own and hands it on to the
  // searcher of each call.
  std::shared_ptr<search::SharedHealth> health = std::make_shared<search::SharedHealth>();
};

constexpr std::string_view kDefaultEngines = "ddg,wiki";
constexpr std::uint64_t kDefaultResultLimit = 10;
// A larger request is lowered without an error: a limit of 200 shows at most 50 results.
constexpr std::uint64_t kMaxLimit = 50;
constexpr std::uint64_t kDefaultTimeout = 10;
// Caps the time limit from the settings as well as the argument, because execute applies it after
// choosing between them.
constexpr std::uint64_t kMaxTimeout = 60;

// ---- schema ----

json::Value web_search_schema() {
  json::Value properties = json::Value::object();
  properties["query"] =
      schema_property("string", "Required. The search query. Always provide this exact field name: 'query'.");
  properties["engines"] = schema_property("string",
                                          "Optional. Comma-separated list of engines to use. Default: "
                                          "ddg,wiki. Available: ddg, brave, wiki, sogou, "
                                          "360.");
  properties["limit"] =
      schema_property("integer", "Optional. Maximum number of results to return. Default: 10. Maximum: 50.");
  properties["timeout"] =
      schema_property("integer", "Optional. Search timeout in seconds. Default: 10. Maximum: 60.");
  properties["proxy"] = schema_property(
      "string", "Optional. Proxy URL, for example http://127.0.0.1:8080 or socks5://127.0.0.1:1080.");
  properties["format"] = schema_property("string", "Optional. Output format. Default: text.");
  // This informs the model only; execute does not reject other values and treats whatever is not
  // "json" as text.
  properties["format"]["enum"] = {"text", "json"};
  json::Value examples = json::Value::array();
  examples.push_back({{"query", "rust async traits"}});
  examples.push_back(
      {{"query", "QAVO Code GitHub"}, {"engines", "ddg,wiki"}, {"limit", 5}, {"format", "json"}});
  return object_schema(std::move(properties), {"query"}, std::move(examples));
}

// ---- arguments ----

struct SearchRequest {
  std::string query;  // unchanged, white space included
  // Comma-separated codes, still unchecked; add_engines splits, trims and looks them up.
  std::string engines;
  std::uint64_t limit = kDefaultResultLimit;
  std::uint64_t timeout = kDefaultTimeout;
  std::string format = "text";
  std::optional<std::string> proxy;
};

// The engine list and time limit a call falls back to: the enabled engines
// of the search settings, else "ddg,wiki"; the settings' time limit, else 10.
std::pair<std::string, std::uint64_t> defaults_of(const ToolContext& ctx) {
  if (!ctx.search_config) return {std::string(kDefaultEngines), kDefaultTimeout};
  std::string engines;
  // The codes are joined into the same comma-separated form the argument has, so add_engines
  // handles both alike. With ddg and wiki enabled and brave switched off, the list holds just ddg
  // and wiki.
  for (const auto& [code, engine] : ctx.search_config->engine) {
    if (!engine.enabled) continue;
    if (!engines.empty()) engines += ',';
    engines += code;
  }
  // In seconds and not yet capped; execute lowers it to kMaxTimeout.
  return {std::move(engines), ctx.search_config->timeout};
}

// ---- the work ----

// Adds a new engine of the kind a code names; false for a code it does not know.
bool add_engine_by_shortcut(search::Search& s, std::string_view code, const search::Endpoints& endpoints) {
  using namespace search;
  // Stays null until a code matches. The last branch returns before add_engine is reached, so a
  // null engine is never added. Codes are compared exactly, so "DDG" is not known.
  std::shared_ptr<const Engine> engine;
  if (code == "ddg") {
    engine = std::make_shared<HtmlEngine>(std::make_shared<DuckDuckGoParser>(endpoints));
  } else if (code == "brave") {
    engine = std::make_shared<HtmlEngine>(std::make_shared<BraveParser>(endpoints));
  } else if (code == "wiki") {
    engine = std::make_shared<Wikipedia>(endpoints);
  } else if (code == "sogou") {
    engine = std::make_shared<HtmlEngine>(std::make_shared<SogouParser>(endpoints));
  } else if (code == "360" || code == "so360") {
    engine = std::make_shared<HtmlEngine>(std::make_shared<So360Parser>(endpoints));
  } else {
    return false;
  }
  s.add_engine(std::move(engine));
  return true;
}

// Adds the engine of each code in the list. A code that is unknown or switched off is logged and
// passed over, so it does not spoil the rest: "ddg, foo,brave" adds two engines and logs one
// warning. Whether any engine was added is for the caller to check.
void add_engines(search::Search& s, std::string_view list, const ToolContext& ctx,
                 const search::Endpoints& endpoints) {
  // Also guards the lookup below: the lambda dereferences search_config, which may be null, and
  // runs only when this is true.
  const bool has_engine_settings = ctx.search_config && !ctx.search_config->engine.empty();
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // For "ddg,wiki" the first comma is at 3, giving "ddg"; the next search starts at 4 and finds
    // none, and npos as the length takes the rest, "wiki".
    const std::string piece(
        text::trim(list.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    // A code the settings switch off is skipped; one they do not name is not.
    const bool disabled = has_engine_settings && [&] {
      const auto it = ctx.search_config->engine.find(piece);
      return it != ctx.search_config->engine.end() && !it->second.enabled;
    }();
    if (disabled) trace::debug("Skipping disabled engine: {}", piece);
    if (!disabled && !add_engine_by_shortcut(s, piece, endpoints))
      trace::warn("Unknown or unavailable search engine: {}", piece);
    // Tested after the piece is handled, since the last one has no comma behind it and must still
    // be added.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Proxies are read so that a well-formed one is acknowledged, but searches
// always go out directly.
void note_proxy(const std::optional<std::string>& proxy) {
  if (!proxy || text::trim(*proxy).empty()) return;
  auto config = search::parse_proxy(text::trim(*proxy));
  if (!config) return;
  const auto pool = search::ProxyPool::with_proxies({std::move(*config)});
  trace::warn("Proxy configuration is temporarily disabled due to API changes");
}

// ---- output texts ----

std::string engine_error_text(const search::SearchResults& results) {
  // Empty when no engine failed, so callers can append the text without a check; otherwise it
  // brings its own blank line to stand apart from what precedes it.
  if (results.errors.empty()) return {};
  std::string out = "\n\nEngine errors:\n";
  for (const auto& [engine, message] : results.errors)
    fmt::format_to(std::back_inserter(out), "  - {}: {}\n", engine, message);
  return out;
}

// The separator goes between names only: "a" and "b" with ", " give "a, b", and a result without
// engines gives an empty string.
std::string joined_engines(const search::SearchResult& r, std::string_view sep) {
  std::string out;
  for (const std::string& name : r.engines) {
    if (!out.empty()) out += sep;
    out += name;
  }
  return out;
}

// An array with one object per shown result, in the order given. Engine errors and the search time
// are left out, so the output is the result list alone.
std::string json_text(std::span<const search::SearchResult> shown) {
  json::Value list = json::Value::array();
  for (const search::SearchResult& r : shown) {
    json::Value entry = json::Value::object();
    entry["content"] = r.content;
    entry["engines"] = json::Value(r.engines);
    entry["score"] = r.score;
    entry["title"] = r.title;
    entry["url"] = r.url;
    list.push_back(std::move(entry));
  }
  return json::pretty(list);
}

// The heading counts the results shown, not those found: 30 found under a limit of 10 reads "10
// results". Engine errors follow the list.
std::string result_text(const SearchRequest& request, std::span<const search::SearchResult> shown,
                        const search::SearchResults& results) {
  std::string out = fmt::format("Search results for \"{}\" ({} results, {}ms):\n\n", request.query,
                                shown.size(), results.search_time_ms);
  std::size_t number = 0;
  for (const search::SearchResult& r : shown)
    fmt::format_to(std::back_inserter(out), "{}. {}\n   URL: {}\n   {}\n   (via {})\n\n", ++number, r.title,
                   r.url, r.content, joined_engines(r, ", "));
  out += engine_error_text(results);
  return out;
}

}  // namespace

WebSearchTool::WebSearchTool()
    : WebSearchTool(search::Endpoints{}, [] {
        // Created on first use and then shared by each tool built this way; the lambda returns a
        // copy of the pointer, so the tool co-owns the state.
        static rt::PerProcess<ProcessHealth> process;
        return process.get().health;
      }()) {}

// Takes endpoints and health from the caller, which keeps a tool apart from the process-wide
// state; the default constructor delegates here.
WebSearchTool::WebSearchTool(search::Endpoints endpoints, std::shared_ptr<search::SharedHealth> health)
    : endpoints_(std::move(endpoints)), health_(std::move(health)) {}

std::string WebSearchTool::name() const { return "web_search"; }

std::string WebSearchTool::description() const {
  return "Search the web using multiple search engines. Aggregates results from multiple engines "
         "(DuckDuckGo, "
         "Wikipedia, Brave, Sogou, 360, etc.). Supports proxy configuration for anti-crawler protection. "
         "Returns "
         "deduplicated and ranked results.";
}

json::Value WebSearchTool::parameters() const { return web_search_schema(); }

rt::Task<Expected<ToolOutput>> WebSearchTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto query = json::get_string(args, "query");
  if (!query) co_return ToolOutput::error("query parameter is required");
  // Trimming serves this test only; the query is searched and quoted as it was written.
  if (text::trim(*query).empty()) co_return ToolOutput::error("query must not be empty");

  auto [default_engines, default_timeout] = defaults_of(ctx);
  SearchRequest request;
  request.query = std::move(*query);
  // A given list replaces the default one entirely, but an engine the settings switch off is still
  // skipped in add_engines.
  request.engines = json::get_string(args, "engines").value_or(std::move(default_engines));
  request.limit = std::min(json::get_u64(args, "limit").value_or(kDefaultResultLimit), kMaxLimit);
  request.timeout = std::min(json::get_u64(args, "timeout").value_or(default_timeout), kMaxTimeout);
  request.format = json::get_string(args, "format").value_or("text");
  request.proxy = json::get_string(args, "proxy");

  search::Search searcher(health_);
  searcher.set_timeout(std::chrono::seconds(request.timeout));
  add_engines(searcher, request.engines, ctx, endpoints_);
  // Reached when each code was unknown or switched off; returning here means no search is started
  // without an engine.
  if (searcher.engines().empty())
    co_return ToolOutput::error(fmt::format("No valid engines found in: {}", request.engines));
  note_proxy(request.proxy);

  search::SearchQuery query_record(request.query);
  auto results = co_await searcher.search(std::move(query_record));
  if (!results) co_return ToolOutput::error(fmt::format("Search failed: {}", results.error().to_string()));

  // A view into results, not a copy, so results must stay alive until the output text is built.
  // Taking the smaller count keeps it inside the vector: 7 results under a limit of 10 give 7.
  const std::span<const search::SearchResult> shown(
      results->results.data(), std::min<std::size_t>(results->results.size(), request.limit));
  // Finding nothing counts as success, and the engine errors are added so that the reader can tell
  // an empty result from failing engines. This comes before the format is looked at, so a "json"
  // call gets this sentence too.
  if (shown.empty())
    co_return ToolOutput::success(
        fmt::format("No results found for query: \"{}\"{}", request.query, engine_error_text(*results)));
  if (request.format == "json") co_return ToolOutput::success(json_text(shown));
  co_return ToolOutput::success(result_text(request, shown, *results));
}

}  // namespace qavo::tools::builtin
