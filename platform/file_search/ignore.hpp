#pragma once
// The rules of one ignore file, decided as git decides them:
//   - a UTF-8 byte order mark at the start is skipped; blank lines and lines
//     starting with "#" are skipped; "\#" and "\!" begin a pattern with that
//     character; trailing spaces are dropped unless escaped ("\ "), and so is
//     a carriage return at the line's end;
//   - "!" negates: a path it matches is not ignored (re-included);
//   - one trailing "/" makes the rule match directories only;
//   - a pattern with a "/" at its start or in its middle is anchored to the
//     directory of the ignore file; any other matches a name at any depth;
//   - patterns match bytes, not characters: "?" is one byte other than "/",
//     "*" any run of them; "[...]" is one byte of a set ("[!...]" and "[^...]"
//     negated, a "]" first belongs to the set, ranges by byte value, POSIX
//     classes such as "[:alpha:]" over ASCII), never "/"; "\" makes the next
//     byte literal; a run of two or more stars between slashes (or the
//     pattern's ends) matches any number of levels, "/**" at the end
//     everything inside; other runs of stars are one "*". As in git, the
//     literal text before a pattern's first wildcard is compared apart, so a
//     run right after it counts as one at the start ("s**/b" matches "sa/x/b");
//   - a pattern whose bracket or POSIX class is malformed never matches.
// Within one file the last matching rule decides.
#include <string>
#include <string_view>
#include <vector>

namespace qavo::file_search {

enum class IgnoreMatch { None, Ignore, Include };

class IgnoreRules {
 public:
  // The rules of a file's text; lines that are not valid patterns are skipped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return rules_.empty(); }
  // The decision for `path`, relative to the ignore file's directory ('/'-separated).
  IgnoreMatch match(std::string_view path, bool is_dir) const;

 private:
  // How a pattern is matched: most are a plain name, "*.ext" or "prefix*".
  enum class Shape { Exact, Suffix, Prefix, General };

  struct Rule {
    std::string pattern;  // without "!", the leading "/" and the trailing "/"
    std::string fixed;    // the literal part of Exact, Suffix and Prefix
    Shape shape = Shape::General;
    std::size_t literal_prefix = 0;  // General: the bytes before the first wildcard
    bool negated = false;
    bool dir_only = false;
    bool name_only = false;  // unanchored: matched against the last component
  };
  static bool matches(const Rule& rule, std::string_view subject);

  std::vector<Rule> rules_;
};

}  // namespace qavo::file_search
