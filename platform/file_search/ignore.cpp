#include "platform/file_search/ignore.hpp"

#include <optional>

namespace qavo::file_search {

// Grammar of a pattern, over bytes:
//   pattern := item*
//   item    := '?' | stars | set | '\' byte | byte
//   stars   := '*'+            two or more between '/' (or the ends): any levels
//   set     := '[' ('!' | '^')? member+ ']'    a ']' as the first member is a member
//   member  := '[:' name ':]' | single ('-' single)? | '[' (when no ':]' follows)
//   single  := '\' byte | byte
// A range's lower end counts on its own too, so "[z-a]" is "z"; a '-' after a
// range or a class is a member. Matching follows the pattern and, at each run
// of stars, tries every split; two answers besides "no" cut the search short:
// the subject ran out (no longer split can help) and a single star met a '/'
// (only an enclosing "**" can go on).

namespace {

// Deeper nesting of stars is not worth the recursion it costs.
constexpr std::size_t kMaxStarRuns = 64;

enum class Wild { Match, NoMatch, SubjectEnded, SlashReached };

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_posix_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  const bool graph = c > 0x20 && c < 0x7f;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !upper && !lower && !digit;
  // git's white space: no vertical tab, no form feed.
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

struct SetMatch {
  bool contains;
  std::size_t end;  // just past the closing ']'
};

// The set that opens at p[i] == '[' and whether it holds `c`; nothing when
// it is malformed (unclosed, a dangling '\', an unknown class).
std::optional<SetMatch> match_set(std::string_view p, std::size_t i, unsigned char c) {
  ++i;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  bool contains = false;
  int prev = -1;  // the last single member: where a range may start
  for (bool first = true;; first = false) {
    if (i >= p.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(p[i]);
    if (b == ']' && !first) return SetMatch{contains != negated, i + 1};
    if (b == '\\') {
      if (++i >= p.size()) return std::nullopt;
      b = static_cast<unsigned char>(p[i++]);
      contains |= c == b;
      prev = b;
    } else if (b == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      i += 1;
      if (p[i] == '\\' && ++i >= p.size()) return std::nullopt;
      const auto hi = static_cast<unsigned char>(p[i++]);
      contains |= c >= prev && c <= hi;
      prev = -1;
    } else if (b == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t name = i + 2;
      const std::size_t close = p.find(']', name);
      if (close == std::string_view::npos) return std::nullopt;
      if (close == name || p[close - 1] != ':') {
        // No ":]" before the next ']': the '[' is a member like any other.
        contains |= c == '[';
        prev = '[';
        ++i;
        continue;
      }
      bool known;
      contains |= in_posix_class(p.substr(name, close - 1 - name), c, known);
      if (!known) return std::nullopt;
      prev = -1;
      i = close + 1;
    } else {
      contains |= c == b;
      prev = b;
      ++i;
    }
  }
}

// Whether every set of the pattern is well formed and no '\' dangles, and
// its runs of stars are few enough.
bool well_formed(std::string_view p) {
  std::size_t runs = 0;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      const auto set = match_set(p, i, 0);
      if (!set) return false;
      i = set->end;
    } else {
      if (p[i] == '*' && (i == 0 || p[i - 1] != '*') && ++runs > kMaxStarRuns) return false;
      ++i;
    }
  }
  return true;
}

// Matches the pattern `p` against the whole subject `t`, '/' matched only by a '/' or a "**".
Wild wild(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  for (; pi < p.size(); ++pi, ++ti) {
    if (ti >= t.size() && p[pi] != '*') return Wild::SubjectEnded;
    switch (p[pi]) {
      case '?':
        if (t[ti] == '/') return Wild::NoMatch;
        continue;
      case '[': {
        const auto set = match_set(p, pi, static_cast<unsigned char>(t[ti]));
        if (!set || !set->contains || t[ti] == '/') return Wild::NoMatch;
        pi = set->end - 1;
        continue;
      }
      case '*': break;
      case '\\': ++pi; [[fallthrough]];
      default:
        if (t[ti] != p[pi]) return Wild::NoMatch;
        continue;
    }
    // A run of stars: any levels when it stands between slashes.
    const std::size_t run = pi;
    while (pi < p.size() && p[pi] == '*') ++pi;
    bool any_levels = false;
    if (pi - run >= 2 && (run == 0 || p[run - 1] == '/')) {
      const std::string_view rest = p.substr(pi);
      if (rest.empty() || rest.starts_with('/') || rest.starts_with("\\/")) {
        // "**/" also stands for no level at all.
        if (rest.starts_with('/') && wild(rest.substr(1), t.substr(ti)) == Wild::Match) return Wild::Match;
        any_levels = true;
      }
    }
    if (pi == p.size())
      return any_levels || t.find('/', ti) == std::string_view::npos ? Wild::Match : Wild::NoMatch;
    if (!any_levels && p[pi] == '/') {
      // One star up to the next '/', which the loop then matches.
      ti = t.find('/', ti);
      if (ti == std::string_view::npos) return Wild::NoMatch;
      continue;
    }
    for (; ti < t.size(); ++ti) {
      if (!is_special(p[pi])) {
        // The star takes everything before the next occurrence of the literal;
        // without one, the answers are those trying every split would give.
        while (ti < t.size() && t[ti] != p[pi] && (any_levels || t[ti] != '/')) ++ti;
        if (ti >= t.size()) return Wild::SubjectEnded;
        if (t[ti] != p[pi]) return Wild::SlashReached;
      }
      const Wild rest = wild(p.substr(pi), t.substr(ti));
      if (rest == Wild::NoMatch) {
        if (!any_levels && t[ti] == '/') return Wild::SlashReached;
      } else if (!any_levels || rest != Wild::SlashReached) {
        return rest;
      }
    }
    return Wild::SubjectEnded;
  }
  return ti == t.size() ? Wild::Match : Wild::NoMatch;
}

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

std::size_t literal_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && !is_special(s[n])) ++n;
  return n;
}

bool has_special(std::string_view s) { return literal_length(s) < s.size(); }

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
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
    // A slash anywhere but at the end (already removed) anchors the pattern.
    rule.name_only = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty() || !well_formed(line)) continue;
    rule.pattern = line;
    if (!has_special(line)) {
      rule.shape = Shape::Exact;
      rule.fixed = line;
    } else if (rule.name_only && line.starts_with('*') && !has_special(line.substr(1))) {
      rule.shape = Shape::Suffix;
      rule.fixed = line.substr(1);
    } else if (rule.name_only && line.ends_with('*') && !has_special(line.substr(0, line.size() - 1))) {
      rule.shape = Shape::Prefix;
      rule.fixed = line.substr(0, line.size() - 1);
    } else {
      rule.literal_prefix = literal_length(line);
    }
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

bool IgnoreRules::matches(const Rule& rule, std::string_view subject) {
  switch (rule.shape) {
    case Shape::Exact: return subject == rule.fixed;
    case Shape::Suffix: return subject.ends_with(rule.fixed);
    case Shape::Prefix: return subject.starts_with(rule.fixed);
    case Shape::General: {
      const std::size_t n = rule.literal_prefix;
      const std::string_view p = rule.pattern;
      return subject.substr(0, n) == p.substr(0, n) && wild(p.substr(n), subject.substr(n)) == Wild::Match;
    }
  }
  return false;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  std::string_view name = path;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (matches(*it, it->name_only ? name : path))
      return it->negated ? IgnoreMatch::Include : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace qavo::file_search
