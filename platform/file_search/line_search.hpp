#pragma once
// The lines of a text in which a regular expression matches.
//
// Lines end at line feeds; a carriage return just before a line feed is not
// part of its line, and a final line feed starts no further line. Each line
// is matched as a text of its own (so "^" and "$" are its ends and nothing
// beyond it is seen), with the syntax and options of text::Regex
// (platform/text/regex.hpp).
//
// The whole text is searched at once and lines are only cut around the
// matches; expressions whose meaning could change at a line's edges (look-
// arounds, \A \z \Z \G \K, verbs, "$" in a text with carriage returns, a
// switched-off multi-line mode) fall back to matching line by line.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::file_search {

struct MatchedLine {
  std::size_t number = 0;  // 0-based index of the line
  std::size_t start = 0;   // byte range of its text, line ending excluded
  std::size_t end = 0;
};

class LineSearcher {
 public:
  // Errors as Regex::compile gives them.
  static Expected<LineSearcher> compile(std::string_view pattern);

  // The matching lines in order, each once. Fails only when a match exceeds
  // the engine's limits ("regex match failed: match limit exceeded").
  // Immutable: any number of threads may search with one searcher.
  Expected<std::vector<MatchedLine>> search(std::string_view text) const;

  struct Impl;

 private:
  explicit LineSearcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qavo::file_search
