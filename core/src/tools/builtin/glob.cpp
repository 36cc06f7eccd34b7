#include "tools/builtin/glob.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/json/args.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/glob.hpp"
#include "platform/text/glob_walk.hpp"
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

// The base path is walked as it is, never read as part of the pattern, so a
// workspace whose path holds "[" or "*" finds what lies in it.
ToolOutput find_matches(const fs::path& workspace, const fs::path& base, const std::string& pattern_arg,
                        const text::PathGlob& glob) {
  // Links are followed only inside the workspace (inside the base when the
  // base lies elsewhere).
  const std::string confine =
      starts_with_components(base.lexically_normal(), workspace) ? workspace.string() : "";
  const auto found = text::glob_walk(base.string(), glob, confine);
  for (const std::string& error : found.errors)
    trace::warn("Glob entry error: {}", text::to_utf8_lossy(error));

  // A pattern that climbs out with ".." or names another place finds nothing there.
  const fs::path normal_base = base.lexically_normal();
  std::vector<std::string> shown;
  for (const std::string& path : found.paths) {
    const fs::path p(path);
    if (!starts_with_components(p.lexically_normal(), normal_base)) continue;
    shown.push_back(display_path(p, workspace));
  }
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

  auto glob = text::PathGlob::compile(with_forward_slashes(text::to_utf8_lossy(*pattern)));
  if (!glob)
    co_return ToolOutput::error(
        fmt::format("Invalid glob pattern '{}': {}", *pattern, glob.error().message()));

  auto work = [workspace = ctx.workspace, base = std::move(base), pattern = std::move(*pattern),
               glob = std::move(*glob)] { return find_matches(workspace, base, pattern, glob); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::tools::builtin
