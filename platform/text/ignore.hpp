#pragma once
// The rules of one ignore file, in the syntax of git's ignore files:
//   - blank lines and lines starting with "#" are skipped; "\#" and "\!"
//     begin a pattern with that character; trailing spaces are dropped
//     unless escaped ("\ "), and so is a carriage return at the line's end;
//   - "!" negates: a path it matches is not ignored (re-included);
//   - a trailing "/" makes the rule match directories only;
//   - a pattern with a "/" at its start or in its middle is anchored to the
//     directory of the ignore file; any other matches a name at any depth;
//   - "*", "?" and "[...]" do not match "/"; a "**" component matches any
//     number of levels, a trailing "/**" everything inside; other runs of
//     stars are a plain "*".
// Within one file the last matching rule decides.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text/glob.hpp"

namespace qavo::text {

enum class IgnoreMatch { None, Ignore, Include };

class IgnoreRules {
 public:
  // The rules of a file's text; lines that are not valid patterns are skipped.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return rules_.empty(); }
  // The decision for `path`, relative to the ignore file's directory ('/'-separated).
  IgnoreMatch match(std::string_view path, bool is_dir) const;

 private:
  struct Rule {
    PathGlob glob;
    bool negated = false;
    bool dir_only = false;
    bool name_only = false;  // unanchored: matched against the last component
  };
  std::vector<Rule> rules_;
};

}  // namespace qavo::text
