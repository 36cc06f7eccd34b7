#include "tools/builtin/glob.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/file_search/glob.hpp"
#include "platform/file_search/glob_walk.hpp"
#include "platform/json/args.hpp"
#include "platform/runtime/cpu_count.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "tools/builtin/schema.hpp"
#include "tools/path.hpp"

namespace qavo::tools::builtin {

namespace {

namespace fs = std::filesystem;

// ---- schema ----

json::Value glob_schema() {
  json::Value properties = json::Value::object();
  properties["pattern"] = schema_property("string",
                                          "Required. Glob pattern to match, for example '**/*.rs' or "
                                          "'src/**/*.ts'. Always provide this exact field "
                                          "name: 'pattern'.");
  properties["path"] =
      schema_property("string", "Optional. Base directory for the search. Default: workspace root.");
  json::Value examples = json::Value::array();
  examples.push_back({{"pattern", "**/*.rs"}});
  examples.push_back({{"pattern", "*.md"}, {"path", "docs"}});
  return object_schema(std::move(properties), {"pattern"}, std::move(examples));
}

std::string with_forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// ---- the work ----

// A name the walk joined below the base: not empty, "." or "..".
bool plain_names(std::string_view rest) {
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The display paths of the walk's matches, or nothing for a match outside
// the base. Most matches are the base, '/' and plain names: for those the
// base's display path and the names make the display path, without taking
// each path apart again; any other goes the whole way.
class MatchDisplay {
 public:
  MatchDisplay(const fs::path& workspace, const fs::path& base)
      : workspace_(workspace), base_(base.string()), normal_base_(base.lexically_normal()) {
    quick_ = normal_base_.is_absolute() && starts_with_components(normal_base_, workspace_);
    if (quick_) base_shown_ = display_path(base, workspace_);
  }

  std::optional<std::string> operator()(const std::string& path) const {
    std::string_view rest = path;
    if (quick_ && rest.starts_with(base_)) {
      rest.remove_prefix(base_.size());
      // "/ws/sub" begins "/ws/subway/x" too.
      const bool separated = base_.ends_with('/') || rest.starts_with('/');
      if (!base_.ends_with('/')) rest.remove_prefix(std::min<std::size_t>(1, rest.size()));
      if (separated && plain_names(rest)) {
        std::string shown = with_forward_slashes(text::to_utf8_lossy(rest));
        return base_shown_.empty() ? shown : base_shown_ + '/' + shown;
      }
    }
    const fs::path p(path);
    if (!starts_with_components(p.lexically_normal(), normal_base_)) return std::nullopt;
    return display_path(p, workspace_);
  }

 private:
  const fs::path& workspace_;
  std::string base_;
  fs::path normal_base_;
  bool quick_ = false;
  std::string base_shown_;
};

// The base path is walked as it is, never read as part of the pattern, so a
// workspace whose path holds "[" or "*" finds what lies in it.
ToolOutput find_matches(const fs::path& workspace, const fs::path& base, const std::string& pattern_arg,
                        const file_search::PathGlob& glob) {
  // Links are followed only inside the workspace (inside the base when the
  // base lies elsewhere).
  const std::string confine =
      starts_with_components(base.lexically_normal(), workspace) ? workspace.string() : "";
  file_search::GlobWalkOptions options;
  options.threads = walk_threads();
  options.spawn = spawn_walk_helper;
  const auto found = file_search::glob_walk(base.string(), glob, confine, options);
  for (const std::string& error : found.errors)
    trace::warn("Glob entry error: {}", text::to_utf8_lossy(error));

  // A pattern that climbs out with ".." or names another place finds nothing there.
  const MatchDisplay display(workspace, base);
  std::vector<std::string> shown;
  shown.reserve(found.paths.size());
  for (const std::string& path : found.paths)
    if (auto s = display(path)) shown.push_back(std::move(*s));
  std::sort(shown.begin(), shown.end());

  // ---- output texts ----
  if (shown.empty())
    return ToolOutput::success(fmt::format("No files found matching pattern: {}", pattern_arg));
  std::string out;
  for (const std::string& s : shown) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  out += fmt::format("\n\n{} file(s) found", shown.size());
  return ToolOutput::success(std::move(out));
}

}  // namespace

std::string display_path(const fs::path& path, const fs::path& workspace) {
  // "ws/../x" is not below "ws", whatever its first components say.
  if (!starts_with_components(path.lexically_normal(), workspace))
    return with_forward_slashes(text::to_utf8_lossy(path.string()));
  // The components after the workspace's, as a relative path.
  auto pi = path.begin();
  for (auto wi = workspace.begin(); wi != workspace.end(); ++wi) {
    if (wi->empty()) continue;
    while (pi != path.end() && pi->empty()) ++pi;
    ++pi;
  }
  std::string rel;
  for (; pi != path.end(); ++pi) {
    const std::string part = pi->string();
    if (part.empty() || part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return with_forward_slashes(text::to_utf8_lossy(rel));
}

unsigned walk_threads() { return std::min(rt::available_cpus(), 8u); }

void spawn_walk_helper(std::function<void()> fn) { rt::post_blocking(std::move(fn)); }

std::string GlobTool::name() const { return "glob"; }

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Returns a list of file paths.";
}

json::Value GlobTool::parameters() const { return glob_schema(); }

rt::Task<Expected<ToolOutput>> GlobTool::execute(const json::Value& args, const ToolContext& ctx) const {
  auto pattern = json::get_string(args, "pattern");
  if (!pattern) co_return ToolOutput::error("pattern parameter is required");
  const auto path = json::get_string(args, "path");
  fs::path base = path ? ctx.workspace / fs::path(*path) : ctx.workspace;

  auto glob = file_search::PathGlob::compile(with_forward_slashes(text::to_utf8_lossy(*pattern)));
  if (!glob)
    co_return ToolOutput::error(
        fmt::format("Invalid glob pattern '{}': {}", *pattern, glob.error().message()));

  auto work = [workspace = ctx.workspace, base = std::move(base), pattern = std::move(*pattern),
               glob = std::move(*glob)] { return find_matches(workspace, base, pattern, glob); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
