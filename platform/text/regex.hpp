#pragma once
// Regular expressions over UTF-8 text.
//
// Syntax and semantics are PCRE2's, compiled with Unicode classes: \d is any
// decimal digit (Nd), \w a letter, number or "_", \s Unicode white space, and
// \b the boundary between \w and non-\w; "." matches anything but a line feed;
// without (?m), "$" matches only at the very end of the subject (not before a
// final line feed). Searches are leftmost-first. Inline flags such as (?i),
// (?m) and (?s) work as usual.
//
// A subject need not be valid UTF-8: ill-formed bytes never match anything
// (not even "."), and matches form around them. Offsets are bytes.
//
// Matching is bounded: a pattern that backtracks without end on a subject
// (say (a+)+$ on a long run of "a" that ends in "b") stops with an error
// value, "regex match failed: match limit exceeded", instead of hanging.
//
// A compiled Regex is immutable and cheap to copy; one Regex may be used from
// any number of threads at once.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::text {

struct RegexOptions {
  bool case_insensitive = false;  // the same as a leading (?i)
};

// A byte range [start, end) of the subject.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// One match. Group 0 is the whole match; the views point into the subject
// that was searched, which must outlive them.
class Match {
 public:
  std::size_t start() const { return groups_[0]->start; }
  std::size_t end() const { return groups_[0]->end; }
  std::string_view str() const { return *group(0); }
  // Number of groups, group 0 included.
  std::size_t group_count() const { return groups_.size(); }
  // The group's range; absent when it took no part in the match or does not exist.
  std::optional<Span> span(std::size_t group) const;
  std::optional<std::string_view> group(std::size_t group) const;

 private:
  friend class Regex;
  Match() = default;
  std::string_view subject_;
  std::vector<std::optional<Span>> groups_;  // never empty
};

class Regex {
 public:
  // Compiles a pattern. A syntax error is returned as
  // "regex parse error at offset 3: missing closing parenthesis".
  static Expected<Regex> compile(std::string_view pattern, RegexOptions options = {});
  // The pattern that matches `literal` exactly (its special characters escaped).
  static std::string escape(std::string_view literal);

  // The source text as given to compile.
  const std::string& pattern() const;
  // Number of capture groups, group 0 not counted.
  std::size_t capture_count() const;
  // The number of the group with this name.
  std::optional<std::size_t> capture_index(std::string_view name) const;

  // Whether the pattern matches anywhere in the subject.
  Expected<bool> is_match(std::string_view subject) const;
  // The first match that starts at or after byte `start`; lookbehind and \b
  // still see the bytes before it.
  Expected<std::optional<Match>> find(std::string_view subject, std::size_t start = 0) const;
  // All non-overlapping matches, left to right. Each search resumes where the
  // previous match ended; an empty match at the very place where the previous
  // match ended is skipped (the search moves on by one character), so "a*" on
  // "baaa" finds "" at 0 and "aaa" at 1, nothing more.
  Expected<std::vector<Match>> find_all(std::string_view subject) const;
  // For a subject that more text may follow, the first outcome of a search
  // from byte `start` that more text cannot change: a match that never
  // looked past the subject's end, or the place where a match may begin but
  // needs more text to tell (it reached the end, or a \b, lookahead or "$"
  // there looked past it). Neither: no match begins between `start` and the
  // end, whatever follows. Runs interpreted: meant for short held-back text.
  struct PartialFind {
    std::optional<Match> match;
    std::optional<std::size_t> pending_from;
  };
  Expected<PartialFind> find_partial(std::string_view subject, std::size_t start = 0) const;
  // The most characters a match looks at before its start (\b counts one):
  // what a search resumed in later text must still see of the text before.
  std::size_t max_lookbehind() const;
  // The template of replace_all expanded for one match of this expression.
  std::string expand(const Match& match, std::string_view replacement) const;
  // Replaces every match of find_all by the expanded template. In it "$$" is a
  // dollar sign, "$name" or "${name}" the group of that number or name ($name
  // takes the longest run of ASCII letters, digits and "_", so write "${1}a"
  // for group 1 followed by "a"), and a group that does not exist or did not
  // take part inserts nothing. Any other "$" stands for itself.
  Expected<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // The match the library's offset pairs describe; `set` pairs were filled.
  static Match match_of(std::string_view subject, const std::size_t* ovector, std::size_t pairs,
                        std::size_t set);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qavo::text
