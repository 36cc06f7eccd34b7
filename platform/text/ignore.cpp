#include "platform/text/ignore.hpp"

#include <string>

namespace qavo::text {

namespace {

// Drops trailing spaces that are not escaped, and a final carriage return.
std::string_view trim_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (line.ends_with(' ')) {
    // Count the backslashes before the space: an odd number escapes it.
    std::size_t slashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = trim_line(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);

    if (line.empty() || line.starts_with('#')) continue;
    Rule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // A slash anywhere but at the end (already removed) anchors the pattern.
    rule.name_only = line.find('/') == std::string_view::npos;
    std::string pattern(line);
    if (pattern.starts_with('/')) pattern.erase(0, 1);
    // "dir/**" is everything inside dir, but not dir itself.
    if (pattern.ends_with("/**")) pattern += "/*";
    auto glob = PathGlob::compile(pattern, PathGlobSyntax{true, true});
    if (!glob || glob->components().empty()) continue;
    rule.glob = std::move(*glob);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  std::string_view name = path;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit;
    if (it->name_only) {
      const PathGlob::Component& only = it->glob.components().front();
      hit = only.recursive || only.name->matches(name);
    } else {
      hit = it->glob.matches(path);
    }
    if (hit) return it->negated ? IgnoreMatch::Include : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace qavo::text
