#include "hooks/hook_matcher.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/fork.hpp"
#include "platform/text/regex.hpp"

namespace qavo::hooks {
namespace {

// The glob as a regular expression. The rules run one after the other over
// the pattern, and text one rule inserts is never rewritten by a later one,
// so inserted pieces are kept apart from the pattern's own characters.
std::string glob_to_regex(std::string_view pattern) {
  enum Piece : int { kDot = 256, kSegments, kAnything, kRun };
  std::vector<int> pieces;
  for (unsigned char c : pattern) pieces.push_back(c == '.' ? static_cast<int>(kDot) : static_cast<int>(c));
  // "**/" then "**" then "*", each scanning left to right over what is left.
  auto replace = [&pieces](std::vector<int> from, int to) {
    std::vector<int> out;
    for (std::size_t i = 0; i < pieces.size();) {
      if (std::equal(
              from.begin(), from.end(), pieces.begin() + static_cast<std::ptrdiff_t>(i),
              pieces.begin() + static_cast<std::ptrdiff_t>(std::min(i + from.size(), pieces.size())))) {
        out.push_back(to);
        i += from.size();
      } else {
        out.push_back(pieces[i++]);
      }
    }
    pieces = std::move(out);
  };
  replace({'*', '*', '/'}, kSegments);
  replace({'*', '*'}, kAnything);
  replace({'*'}, kRun);
  std::string re = "^";
  for (int p : pieces) {
    switch (p) {
      case kDot: re += "\\."; break;
      case kSegments: re += "(?:.*/)?"; break;
      case kAnything: re += ".*"; break;
      case kRun: re += "[^/]*"; break;
      default: re += static_cast<char>(p);
    }
  }
  return re + "$";
}

// Compiled expressions by the pattern they came from, shared by every
// matcher: hooks see every event, and their patterns are few and fixed. A
// pattern that does not compile is kept as such. When full, the cache starts
// over rather than grow with patterns that come and go.
class RegexCache {
 public:
  // The expression of `pattern`, compiled from `source(pattern)` on first
  // use; nothing when it does not compile.
  std::optional<text::Regex> get(std::string_view pattern, std::string (*source)(std::string_view)) {
    {
      std::lock_guard lock(mu_);
      if (auto it = compiled_.find(pattern); it != compiled_.end()) return it->second;
    }
    // Compiled outside the lock: a racing thread at worst compiles it too.
    auto re = text::Regex::compile(source(pattern));
    std::optional<text::Regex> entry = re ? std::optional(std::move(*re)) : std::nullopt;
    std::lock_guard lock(mu_);
    if (compiled_.size() >= kCapacity) compiled_.clear();
    compiled_.emplace(std::string(pattern), entry);
    return entry;
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  std::mutex mu_;
  std::map<std::string, std::optional<text::Regex>, std::less<>> compiled_;
};

// Per process, as a child made by fork may find a parent's lock held.
RegexCache& glob_regexes() {
  static rt::PerProcess<RegexCache> cache;
  return cache.get();
}

RegexCache& command_regexes() {
  static rt::PerProcess<RegexCache> cache;
  return cache.get();
}

// The string argument a path pattern is matched against: "file_path" when
// the arguments have it (it must then be a string), else "path".
const std::string* matched_path(const json::Value* args) {
  if (!args || !args->is_object()) return nullptr;
  auto it = args->find("file_path");
  if (it == args->end()) it = args->find("path");
  if (it == args->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The path seen as permission rules see it: as written, normalised, and
// where the tool will open it (a link in the repository, /proc/self/root).
// A pre-tool-use event names the directory its call runs in, for an engine
// that was given none.
bool path_matches(const std::string& pattern, const std::string& path, const HookEvent& event,
                  const permissions::WorkspaceRoots* workspace) {
  if (HookMatcher::glob_match(pattern, path)) return true;
  std::optional<permissions::WorkspaceRoots> from_event;
  if (const auto* pre = event.get<PreToolUseEvent>(); !workspace && pre) {
    from_event = permissions::WorkspaceRoots::as_written(pre->working_directory);
    if (from_event) workspace = &*from_event;
  }
  const auto matched = [&](const std::string& form) { return HookMatcher::glob_match(pattern, form); };
  if (std::ranges::any_of(permissions::path_forms(path, workspace), matched)) return true;
  return workspace && std::ranges::any_of(permissions::opened_forms(path, *workspace), matched);
}

bool command_matches(const std::string& pattern, const HookEvent& event) {
  const auto tool = event.tool_name();
  if (!tool || (*tool != "Bash" && *tool != "bash")) return false;
  const json::Value* args = event.tool_args();
  if (!args || !args->is_object()) return false;
  auto it = args->find("command");
  if (it == args->end() || !it->is_string()) return false;
  const auto& command = it->get_ref<const std::string&>();
  const auto re = command_regexes().get(pattern, [](std::string_view p) { return std::string(p); });
  if (!re) return command.find(pattern) != std::string::npos;
  auto found = re->is_match(command);
  return found && *found;
}

}  // namespace

bool HookMatcher::glob_match(std::string_view pattern, std::string_view value) {
  std::string normalized(value);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  if (pattern.starts_with('*') && pattern.find('/') == std::string_view::npos)
    return std::string_view(normalized).ends_with(pattern.substr(1));
  const auto re = glob_regexes().get(pattern, glob_to_regex);
  if (!re) return normalized == pattern;
  auto found = re->is_match(normalized);
  return found && *found;
}

bool HookMatcher::matches(const HookEvent& event, const permissions::WorkspaceRoots* workspace) const {
  // A session's hook sees its delegated children's events as its own.
  if (session_id && event.session_id() != *session_id && event.parent_session_id != *session_id) return false;
  if (tool) {
    const auto name = event.tool_name();
    if (!name || *name != *tool) return false;
  }
  if (path_pattern) {
    const std::string* path = matched_path(event.tool_args());
    if (!path || !path_matches(*path_pattern, *path, event, workspace)) return false;
  }
  if (command_pattern && !command_matches(*command_pattern, event)) return false;
  if (skill) {
    const auto name = event.skill_name();
    if (!name || !glob_match(*skill, *name)) return false;
  }
  return true;
}

}  // namespace qavo::hooks
