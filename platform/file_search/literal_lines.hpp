#pragma once
// LineSearcher's fast path for an expression that is only a choice of two
// or more ASCII literals, as "(?i)(?:foo|bar\ baz)" or "FIXME|TODO": the
// lines holding any of them, found by a scan of the whole text for a rare
// byte pair of each literal, with the same lines as the expression gives.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/file_search/line_search.hpp"

namespace qavo::file_search {

class LiteralLines {
 public:
  // The literals of `pattern` when it is "(?i)" (optional) before a choice
  // of two or more literals, bare or in one "(?:...)"; each literal is ASCII letters,
  // digits and plain punctuation, escaped punctuation and \x{hh} control
  // bytes other than line ends. Nothing for any other expression.
  static std::optional<LiteralLines> parse(std::string_view pattern);

  // Whether the expression matches a line (its text, line end excluded):
  // asked only for a line the scan cannot settle on its own, which is one
  // where, ignoring case, a literal may match through a non-ASCII character.
  using LineCheck = std::function<Expected<bool>(std::string_view line)>;

  // The lines as LineSearcher::search gives them, appended to `out`.
  Expected<void> search(std::string_view text, const LineCheck& check, std::vector<MatchedLine>& out) const;

  struct Literal {
    std::string bytes;         // lower-cased when the search ignores case
    bool has_partner = false;  // ignoring case, a non-ASCII character may match one of its bytes
    std::size_t probe = 0;     // where its rarest pair of bytes starts
    bool single = false;       // the probe is one byte (the literal has no fit pair)
  };

 private:
  LiteralLines() = default;
  bool caseless_ = false;
  std::vector<Literal> literals_;
};

}  // namespace qavo::file_search
