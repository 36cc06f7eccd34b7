#pragma once
// Unified-diff hunks: parsing a diff text and applying its hunks to a file's
// text. Pure functions over text; the patch tool does the file I/O.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::tools::builtin {

// One line of a hunk body, in diff order.
struct HunkLine {
  enum class Kind { Context, Removed, Added };
  Kind kind = Kind::Context;
  std::string text;           // without the leading " ", "-" or "+"
  std::string ending = "\n";  // "\n" or "\r\n" as written; "" under "\ No newline at end of file"
};

struct Hunk {
  std::uint64_t old_start = 0;             // 1-based old start line (0 accepted)
  std::optional<std::uint64_t> old_count;  // the old line count, when written as a number
  std::vector<HunkLine> lines;             // the body; a "\ No newline" marker empties its line's ending
};

// The hunks of `diff` in diff order, or one of the parse texts:
// "No @@ hunk headers found in diff", "Invalid hunk header: {}",
// "Invalid old range in hunk header: {}", "Invalid old start line in hunk header: {}".
std::expected<std::vector<Hunk>, std::string> parse_hunks(std::string_view diff);

// `text` with every hunk applied, or a one-line text naming the hunk that
// does not match. A hunk applies only where its context and removed lines
// stand in the file as one run of lines: an exact run nearest to the line
// its header names (shifted by the offset at which the hunk before it was
// found), else a run that agrees once leading and trailing white space is
// trimmed. A hunk without old lines goes where its header says, shifted
// likewise. Lines the hunks do not touch keep their line endings; added
// lines take the diff's when the hunk's old lines carry the file's own,
// else the file's; a "\ No newline" marker on the last line is honoured.
// All hunks are placed against the text as given before any is applied, so
// a failure leaves nothing half applied.
std::expected<std::string, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks);

}  // namespace qavo::tools::builtin
