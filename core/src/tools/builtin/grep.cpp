#include "tools/builtin/grep.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/file_search/file_search.hpp"
#include "platform/file_search/glob.hpp"
#include "platform/file_search/line_search.hpp"
#include "platform/file_search/walk.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// Checked before each match, so the last block may carry the output past it.
constexpr std::size_t kMatchOutputCap = kOutputCapBytes;
// The skipped files an output names; the rest are counted.
constexpr std::size_t kSkippedNamesShown = 10;

// ---- schema ----

json::Value grep_schema() {
  json::Value properties = json::Value::object();
  properties["pattern"] = schema_property(
      "string",
      "Required. Regular expression pattern to search for. Always provide this exact field name: 'pattern'.");
  properties["path"] =
      schema_property("string", "Optional. Directory or file to search in. Default: workspace root.");
  properties["glob"] = schema_property(
      "string", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'.");
  properties["context"] =
      schema_property("integer", "Optional. Number of context lines to show before and after matches.");
  properties["-i"] = schema_property("boolean", "Optional. Case insensitive search.");
  json::Value examples = json::Value::array();
  examples.push_back({{"pattern", "TODO"}});
  examples.push_back({{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}});
  return object_schema(std::move(properties), {"pattern"}, std::move(examples));
}

// ---- arguments ----

struct GrepRequest {
  std::string pattern;  // as given, for the messages
  fs::path root;
  std::optional<file_search::NameGlob> filter;
  std::uint64_t context = 0;
  ReadDenials unreadable;  // files a read deny rule covers: searched, never shown
};

// ---- the work ----

// One line of a text: [start, text_end) without its line ending; `next`
// begins the following line, if `last` is false.
struct Line {
  std::size_t start, text_end, next;
  bool last;
};

Line line_at(std::string_view text, std::size_t start) {
  const void* lf = std::memchr(text.data() + start, '\n', text.size() - start);
  if (!lf) return Line{start, text.size(), text.size(), true};
  const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  const std::size_t text_end = at > start && text[at - 1] == '\r' ? at - 1 : at;
  return Line{start, text_end, at + 1, at + 1 >= text.size()};
}

// The start of the line before the one that starts at `start` (> 0).
std::size_t previous_line(std::string_view text, std::size_t start) {
  const void* lf = start > 1 ? memrchr(text.data(), '\n', start - 1) : nullptr;
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1 : 0;
}

class Report {
 public:
  Report(const fs::path& workspace, std::uint64_t context) : workspace_(workspace), context_(context) {}

  // Writes the blocks of one file's matches; false once the output is full.
  bool add(const file_search::FileHits& hits) {
    ++files_;
    const std::string shown = display_path(hits.path, workspace_);
    for (const file_search::MatchedLine& m : hits.lines) {
      if (out_.size() > kMatchOutputCap) {
        truncated_ = true;
        return false;
      }
      ++matches_;
      write_block(shown, hits.text, m);
    }
    return true;
  }

  // A file left unread for its size, its name as it is shown.
  void skip(std::string shown) {
    std::lock_guard lock(skipped_mu_);
    skipped_.push_back(std::move(shown));
  }

  // ---- output texts ----
  ToolOutput finish(const std::string& pattern) && {
    if (matches_ == 0) {
      std::string none = fmt::format("No matches found for pattern: {}", pattern);
      return ToolOutput::success(none + skipped_note());
    }
    if (truncated_) {
      out_ += kOutputTruncatedNote;
      fmt::format_to(std::back_inserter(out_), "Found {} matches in {} files (output truncated)", matches_,
                     files_);
    } else {
      fmt::format_to(std::back_inserter(out_), "\n{} match(es) in {} file(s)", matches_, files_);
    }
    out_ += skipped_note();
    return ToolOutput::success(std::move(out_));
  }

 private:
  // Lines m-context to m+context that exist; every match writes its own block.
  void write_block(const std::string& shown, std::string_view text, const file_search::MatchedLine& m) {
    std::size_t start = m.start;
    std::size_t number = m.number;
    for (std::uint64_t i = 0; i < context_ && start > 0; ++i) {
      start = previous_line(text, start);
      --number;
    }
    for (;;) {
      const Line l = line_at(text, start);
      fmt::format_to(std::back_inserter(out_), "{}{}:{}: {}\n", number == m.number ? '>' : ' ', shown,
                     number + 1, text.substr(l.start, l.text_end - l.start));
      if (l.last || (number >= m.number && number - m.number >= context_)) break;
      start = l.next;
      ++number;
    }
    if (context_ > 0) out_ += "--\n";
  }

  // Names the files too large to search, if any (sorted: the helper
  // threads find them in any order).
  std::string skipped_note() {
    std::lock_guard lock(skipped_mu_);
    if (skipped_.empty()) return {};
    std::ranges::sort(skipped_);
    std::string note = fmt::format(
        "\nSkipped {} file(s) larger than {} bytes, not searched: ", skipped_.size(), kMaxGrepFileBytes);
    for (std::size_t i = 0; i < skipped_.size() && i < kSkippedNamesShown; ++i)
      note += (i ? ", " : "") + skipped_[i];
    if (skipped_.size() > kSkippedNamesShown)
      note += fmt::format(" and {} more", skipped_.size() - kSkippedNamesShown);
    return note;
  }

  const fs::path& workspace_;
  std::uint64_t context_;
  std::string out_;
  std::mutex skipped_mu_;
  std::vector<std::string> skipped_;
  std::uint64_t matches_ = 0;
  std::uint64_t files_ = 0;
  bool truncated_ = false;
};

ToolOutput search(const fs::path& workspace, const GrepRequest& request,
                  const file_search::LineSearcher& searcher) {
  file_search::WalkOptions walk_options;
  walk_options.honour_ignore_files = true;
  // A root inside the workspace that is a link must lead into the workspace.
  if (starts_with_components(request.root.lexically_normal(), workspace))
    walk_options.confine = workspace.string();
  file_search::Walker walker(request.root.string(), walk_options);

  file_search::FileSearchOptions options;
  options.name_filter = request.filter ? &*request.filter : nullptr;
  options.threads = walk_threads();
  options.spawn = spawn_walk_helper;
  // Each searching thread holds a whole file: a larger one is named, not read.
  options.max_file_size = kMaxGrepFileBytes;

  Report report(workspace, request.context);
  options.on_too_large = [&](const file_search::WalkEntry& entry, std::size_t) {
    if (!request.unreadable.covers(entry.path)) report.skip(display_path(entry.path, workspace));
  };
  const std::function<bool(file_search::FileHits&)> on_file = [&](file_search::FileHits& hits) {
    return request.unreadable.covers(hits.path) || report.add(hits);
  };
  if (auto done = file_search::search_files(walker, searcher, on_file, options); !done)
    return ToolOutput::error(fmt::format("Search failed: {}", done.error().to_string()));
  return std::move(report).finish(request.pattern);
}

}  // namespace

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search for a pattern in files using a fast recursive line-search engine. Returns matching lines "
         "with "
         "file paths and line numbers.";
}

json::Value GrepTool::parameters() const { return grep_schema(); }

rt::Task<Expected<ToolOutput>> GrepTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto pattern = json::get_string(args, "pattern");
  if (!pattern) co_return ToolOutput::error("pattern parameter is required");
  const bool caseless = json::get_bool(args, "-i") == std::optional<bool>(true);
  auto searcher = file_search::LineSearcher::compile(caseless ? "(?i)" + *pattern : *pattern);
  if (!searcher)
    co_return ToolOutput::error(
        fmt::format("Invalid regex pattern '{}': {}", *pattern, searcher.error().message()));

  GrepRequest request;
  request.pattern = std::move(*pattern);
  const auto path = json::get_string(args, "path");
  request.root = path ? ctx.workspace / fs::path(*path) : ctx.workspace;
  // A filter that does not compile filters nothing.
  if (const auto glob = json::get_string(args, "glob")) {
    if (auto filter = file_search::NameGlob::compile(*glob, file_search::GlobSyntax{true, true}))
      request.filter = std::move(*filter);
  }
  request.context = json::get_u64(args, "context").value_or(0);
  request.unreadable = ctx.read_denials();

  auto work = [workspace = ctx.workspace, request = std::move(request), searcher = std::move(*searcher)] {
    return search(workspace, request, searcher);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
