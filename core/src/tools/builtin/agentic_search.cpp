/*
 * Turns the JSON arguments into a SearchRequest, runs one of three searches with it and gives the
 * hits back as text with metadata. execute fills the request, then hands a closure that owns it to
 * the blocking pool. There the file-name mode lists paths, while the other two search contents:
 * fast prints the ranked files, deep draws a larger pool and samples windows of lines from it. The
 * two formatters at the end keep the order they are given.
 */
#include "tools/builtin/agentic_search.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/case.hpp"
#include "tools/builtin/agentic_search_parts.hpp"
#include "tools/builtin/schema.hpp"

namespace qavo::tools::builtin {

namespace as = agentic_search;

namespace {

constexpr std::size_t kShownMatches = 5;

// ---- schema ----

json::Value agentic_search_schema() {
  // The defaults named in these texts are prose for the caller; read_mode and execute apply the
  // real ones, so a change has to be made in both places.
  json::Value properties = json::Value::object();
  properties["query"] = schema_property(
      "string",
      "Required. Natural language search query, for example 'JWT token validation' or 'how does "
      "authentication work'. Always provide this exact field name: 'query'.");
  properties["mode"] = schema_property("string", "Optional. Search mode. Default: fast.");
  properties["mode"]["enum"] = json::Value::array({"fast", "deep", "filename_only"});
  properties["max_results"] =
      schema_property("integer", "Optional. Maximum number of files to return. Default: 10.");
  properties["include"] = schema_property(
      "string", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'.");
  properties["context_lines"] =
      schema_property("integer", "Optional. Lines of context around each match. Default: 2.");
  json::Value examples = json::Value::array();
  examples.push_back({{"query", "JWT token validation"}});
  examples.push_back({{"query", "authentication flow"},
                      {"mode", "deep"},
                      {"max_results", 8},
                      {"include", "*.rs"},
                      {"context_lines", 3}});
  return object_schema(std::move(properties), {"query"}, std::move(examples));
}

// ---- arguments ----

enum class Mode { Fast, Deep, FilenameOnly };

// An unknown mode falls back to fast instead of failing, and "filename" is taken although the
// schema doesn't list it.
Mode read_mode(const json::Value& args) {
  const auto mode = json::get_string(args, "mode");
  if (!mode) return Mode::Fast;
  const std::string m = text::to_lower(*mode);
  if (m == "filename_only" || m == "filename") return Mode::FilenameOnly;
  if (m == "deep") return Mode::Deep;
  return Mode::Fast;
}

// ---- output texts ----

std::string not_found(std::string_view query) {
  return fmt::format("No results found for: {}\n\nTry broader keywords or check the search path.", query);
}

json::Value keyword_list(const std::vector<std::string>& keywords) {
  json::Value list = json::Value::array();
  for (const std::string& k : keywords) list.push_back(k);
  return list;
}

// Finding nothing is a success without metadata. result_count is the number of files after the cut
// to max_results, not of all that matched.
ToolOutput fast_output(const std::vector<as::FileMatch>& files, const std::string& query,
                       const std::vector<std::string>& keywords) {
  if (files.empty()) return ToolOutput::success(not_found(query));
  return ToolOutput::success(as::format_results(files, query))
      .with_metadata(
          {{"keywords", keyword_list(keywords)}, {"mode", "fast"}, {"result_count", files.size()}});
}

ToolOutput deep_output(const std::vector<as::FileMatch>& pool, std::size_t max_results,
                       const std::string& query, const std::vector<std::string>& keywords) {
  if (pool.empty()) return ToolOutput::success(not_found(query));
  // Nothing here is random: lines around the hits are weighted by distance and the regions ranked.
  // Files read through a parser carry no plain text and give no region, so result_count can be
  // lower than both the pool and max_results.
  const auto regions = as::monte_carlo_sample(pool, max_results);
  return ToolOutput::success(as::format_deep_results(regions, query))
      .with_metadata({{"initial_pool_size", pool.size()},
                      {"keywords", keyword_list(keywords)},
                      {"mode", "deep"},
                      {"result_count", regions.size()}});
}

ToolOutput filename_output(const std::vector<std::string>& paths, const std::string& query) {
  if (paths.empty()) return ToolOutput::success(fmt::format("No files found matching: {}", query));
  std::string content;
  // The separator goes before each path but the first, so no line feed is added at the end.
  for (const std::string& p : paths) content += (content.empty() ? "" : "\n") + p;
  return ToolOutput::success(std::move(content))
      .with_metadata({{"mode", "filename_only"}, {"result_count", paths.size()}});
}

}  // namespace

std::string AgenticSearchTool::name() const { return "agentic_search"; }

std::string AgenticSearchTool::description() const {
  return "Intelligent multi-phase code search. Extracts keywords from natural language queries, searches "
         "file "
         "contents and structure in parallel, then ranks results by relevance. Supports fast mode (default) "
         "and filename_only mode for quick file discovery.";
}

json::Value AgenticSearchTool::parameters() const { return agentic_search_schema(); }

rt::Task<Expected<ToolOutput>> AgenticSearchTool::execute(const json::Value& args,
                                                          const ToolContext& ctx) const {
  auto query = json::get_string(args, "query");
  if (!query) co_return ToolOutput::error("query parameter is required");
  const Mode mode = read_mode(args);
  const std::size_t max_results = json::get_u64(args, "max_results").value_or(10);

  as::SearchRequest request;
  request.root = ctx.workspace;
  // Must run before `query` is moved into the closure below. A query such as "how" is a lone stop
  // word, gives no keywords and ends as nothing found.
  request.keywords = as::extract_keywords(*query);
  // The deep pool is twice the results (a doubling that wraps keeps the count asked for).
  request.max_files = mode == Mode::Deep ? std::max(max_results, 2 * max_results) : max_results;
  request.include = json::get_string(args, "include");
  request.context_lines = json::get_u64(args, "context_lines").value_or(2);
  request.parsers = ctx.document_parsers;
  // Deep mode cuts its windows from the whole text; fast mode has no use for it, so the file texts
  // aren't held until the report.
  request.keep_text = mode == Mode::Deep;
  request.unreadable = ctx.read_denials();

  // Runs on the pool, so it owns its data: query and request are moved in, and no reference to
  // args or ctx goes along.
  auto work = [mode, max_results, query = std::move(*query), request = std::move(request)] {
    if (mode == Mode::FilenameOnly)
      return filename_output(as::find_matching_files(request, max_results), query);
    auto found = as::search_workspace(request);
    // The failure becomes an error output, not the error of the Expected.
    if (!found) return ToolOutput::error(fmt::format("Search task failed: {}", found.error().to_string()));
    if (mode == Mode::Deep) return deep_output(*found, max_results, query, request.keywords);
    return fast_output(*found, query, request.keywords);
  };
  // Waiting here suspends the coroutine, so its thread isn't held while the disk is walked.
  co_return co_await rt::spawn_blocking(std::move(work));
}

namespace agentic_search {

std::string format_results(const std::vector<FileMatch>& files, std::string_view query) {
  std::string out = fmt::format("Found {} file(s) matching \"{}\"\n\n", files.size(), query);
  auto it = std::back_inserter(out);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const FileMatch& file = files[f];
    if (f > 0) out += "\n";
    fmt::format_to(it, "─── {} ({}, relevance: {:.2f}) ───\n", file.path, label(file.file_kind),
                   file.relevance);
    for (std::size_t i = 0; i < std::min(kShownMatches, file.matches.size()); ++i) {
      const MatchLine& m = file.matches[i];
      for (const std::string& line : m.context_before) fmt::format_to(it, "  {}\n", line);
      fmt::format_to(it, "▶ L{}: {}\n", m.line_number, m.text);
      for (const std::string& line : m.context_after) fmt::format_to(it, "  {}\n", line);
      out += "\n";
    }
    // Counts the matches kept for the file, not all its hits: 20 kept give 5 shown and "15 more
    // matches".
    if (file.matches.size() > kShownMatches)
      fmt::format_to(it, "  ... {} more matches\n", file.matches.size() - kShownMatches);
  }
  return out;
}

std::string format_deep_results(const std::vector<EvidenceRegion>& regions, std::string_view query) {
  std::string out =
      fmt::format("Deep search found {} evidence region(s) for \"{}\"\n\n", regions.size(), query);
  auto it = std::back_inserter(out);
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const EvidenceRegion& region = regions[r];
    if (r > 0) out += "\n";
    fmt::format_to(it, "━━━ {} ({}, evidence: {:.3f}) ━━━\n", region.path, label(region.file_kind),
                   region.evidence_score);
    for (std::size_t i = 0; i < region.samples.size(); ++i) {
      const SampledLine& s = region.samples[i];
      // A gap of more than three lines starts a new group.
      if (i > 0 && s.line_number > region.samples[i - 1].line_number + 3) out += "\n";
      fmt::format_to(it, "{} L{:>4}: {}\n", s.distance == 0 ? "▶" : " ", s.line_number, s.text);
    }
    if (!region.samples.empty()) out += "\n";
  }
  return out;
}

}  // namespace agentic_search

}  // namespace qavo::tools::builtin
