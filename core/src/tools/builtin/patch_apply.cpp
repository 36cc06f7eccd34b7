// Grammar of a diff, read line by line (lines split as for files):
//
//   diff      = { preamble } hunk { hunk }
//   preamble  = any line before the first header ("diff ...", "--- a/x", "+++ b/x", ...)
//   hunk      = header { body }
//   header    = "@@" ws* "-" start [ "," count ] [ ws+ new-range ] ws* "@@" [ section text ]
//   body      = " " text      context
//             | "-" text      removed
//             | "+" text      added
//             | "\ " text     "\ No newline at end of file": the line before it
//                             has no line ending on its side(s)
//             | ""            context with empty text (trailing white space stripped)
//             | other         context that lost its leading space: the whole line
//
// A body ends at the next line that begins with "@@" or at the end of the
// diff, so "---" and "+++" lines inside a body are removed and added lines.
// Empty lines at the end of a body are the blank lines people leave between
// hunks and after the last one, not context. Of the header only the old
// start and the old count are read; the new range is not needed. Each body
// line keeps its line ending ("\r\n" or "\n"), so a diff can change one.
#include "tools/builtin/patch_apply.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/core.h>

#include "platform/text/quote.hpp"
#include "platform/text/whitespace.hpp"
#include "tools/builtin/file_lines.hpp"

namespace qavo::tools::builtin {

namespace {

using Kind = HunkLine::Kind;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A decimal number of digits only, no sign, that fits 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::expected<Hunk, std::string> parse_header(std::string_view line) {
  const std::string_view rest = line.substr(2);
  const std::size_t close = rest.find("@@");
  if (close == std::string_view::npos) return std::unexpected(fmt::format("Invalid hunk header: {}", line));
  const auto parts = text::split_whitespace(text::trim(rest.substr(0, close)));
  if (parts.empty()) return std::unexpected(fmt::format("Invalid hunk header: {}", line));
  if (!starts_with(parts[0], "-"))
    return std::unexpected(fmt::format("Invalid old range in hunk header: {}", line));

  const std::string_view range = parts[0].substr(1);
  const std::size_t comma = range.find(',');
  const auto start = parse_decimal(range.substr(0, comma));
  if (!start) return std::unexpected(fmt::format("Invalid old start line in hunk header: {}", line));

  Hunk hunk;
  hunk.old_start = *start;
  if (comma != std::string_view::npos) hunk.old_count = parse_decimal(range.substr(comma + 1));
  return hunk;
}

bool is_no_newline_marker(std::string_view line) { return starts_with(line, "\\ "); }

void add_body_line(Hunk& hunk, const TextLine& raw) {
  const std::string_view line = raw.text;
  if (is_no_newline_marker(line)) {
    if (!hunk.lines.empty()) hunk.lines.back().ending.clear();
    return;
  }
  // The diff's last line may lack a line feed without saying so.
  std::string ending = raw.ending == "\r\n" ? "\r\n" : "\n";
  const auto add = [&](Kind kind, std::string_view text) {
    hunk.lines.push_back({kind, std::string(text), std::move(ending)});
  };
  if (line.empty()) return add(Kind::Context, {});
  switch (line.front()) {
    case ' ': return add(Kind::Context, line.substr(1));
    case '-': return add(Kind::Removed, line.substr(1));
    case '+': return add(Kind::Added, line.substr(1));
    default: return add(Kind::Context, line);
  }
}

// Drops the trailing empty lines of a body (see the grammar). `raw_empty`
// counts how many of the body's last lines were empty in the diff, as
// opposed to context lines written as a lone space.
void drop_trailing_blank_lines(Hunk& hunk, std::size_t raw_empty) {
  hunk.lines.resize(hunk.lines.size() - raw_empty);
}

}  // namespace

std::expected<std::vector<Hunk>, std::string> parse_hunks(std::string_view diff) {
  std::vector<Hunk> hunks;
  std::size_t trailing_empty = 0;  // empty diff lines at the end of the current body
  for (const TextLine& line : split_lines(diff)) {
    if (starts_with(line.text, "@@")) {
      if (!hunks.empty()) drop_trailing_blank_lines(hunks.back(), trailing_empty);
      auto hunk = parse_header(line.text);
      if (!hunk) return std::unexpected(std::move(hunk.error()));
      hunks.push_back(std::move(*hunk));
      trailing_empty = 0;
      continue;
    }
    if (hunks.empty()) continue;  // preamble
    // A marker after an empty line says that line is real context.
    trailing_empty = line.text.empty() ? trailing_empty + 1 : 0;
    add_body_line(hunks.back(), line);
  }
  if (hunks.empty()) return std::unexpected(std::string("No @@ hunk headers found in diff"));
  drop_trailing_blank_lines(hunks.back(), trailing_empty);
  return hunks;
}

namespace {

// One line of a hunk's old side (its context and removed lines).
struct OldLine {
  std::string_view text;     // as written in the diff
  std::string_view trimmed;  // what a match after trimming compares
  std::string_view ending;   // as written in the diff
};

// The file's lines with their trimmed texts, which is what hunks are matched against.
struct FileLines {
  explicit FileLines(std::string_view text) : lines(split_lines(text)) {
    trimmed.reserve(lines.size());
    for (const TextLine& line : lines) trimmed.push_back(text::trim(line.text));
  }
  std::size_t size() const { return lines.size(); }

  std::vector<TextLine> lines;
  std::vector<std::string_view> trimmed;
};

// Where one hunk goes in the file as read.
struct Placement {
  std::size_t hunk = 0;       // position in the diff
  std::size_t start = 0;      // first file line its old side covers, or where its lines go
  std::size_t length = 0;     // file lines its old side covers
  bool diff_endings = false;  // its added lines keep the diff's line endings (endings_agree)
};

enum class Match { Exact, Trimmed };

std::vector<OldLine> old_side(const Hunk& hunk) {
  std::vector<OldLine> old;
  for (const HunkLine& line : hunk.lines)
    if (line.kind != Kind::Added) old.push_back({line.text, text::trim(line.text), line.ending});
  return old;
}

// The line the header names, 0-based: where the old side begins. An old
// count of 0 names the line after which the new lines go, as diffs write it.
std::size_t header_line(const Hunk& hunk) {
  if (hunk.old_count == 0 || hunk.old_start == 0) return static_cast<std::size_t>(hunk.old_start);
  return static_cast<std::size_t>(hunk.old_start - 1);
}

// How many of the old lines, from the first, match the file from line `at`.
std::size_t matching_prefix(const FileLines& file, const std::vector<OldLine>& old, std::size_t at,
                            Match match) {
  const auto same = [&](std::size_t k) {
    return match == Match::Exact ? file.lines[at + k].text == old[k].text
                                 : file.trimmed[at + k] == old[k].trimmed;
  };
  std::size_t k = 0;
  while (k < old.size() && at + k < file.size() && same(k)) ++k;
  return k;
}

// The start of the run of file lines equal to the old side that lies nearest
// to `hint`; on equal distance the one below the hint wins.
std::optional<std::size_t> find_nearest(const FileLines& file, const std::vector<OldLine>& old,
                                        std::size_t hint, Match match) {
  if (old.size() > file.size()) return std::nullopt;
  const std::size_t last = file.size() - old.size();
  hint = std::min(hint, file.size());
  const auto fits = [&](std::size_t at) { return matching_prefix(file, old, at, match) == old.size(); };
  for (std::size_t d = 0; d <= hint || hint + d <= last; ++d) {
    if (hint + d <= last && fits(hint + d)) return hint + d;
    if (d > 0 && d <= hint && hint - d <= last && fits(hint - d)) return hint - d;
  }
  return std::nullopt;
}

// Why a hunk matches nowhere, as one line. A removed line that the file does
// not hold at all is named as such; otherwise the text tells where the
// closest partial match (the most leading old lines matched after trimming,
// nearest to the hint) breaks off.
std::string mismatch_text(std::size_t number, const Hunk& hunk, std::size_t hint, const FileLines& file,
                          const std::vector<OldLine>& old) {
  const std::unordered_set<std::string_view> present(file.trimmed.begin(), file.trimmed.end());
  for (const HunkLine& line : hunk.lines) {
    if (line.kind == Kind::Removed && !present.contains(text::trim(line.text)))
      return fmt::format("Could not find line to remove: {} near line {}", text::quote(line.text),
                         static_cast<std::uint64_t>(hint) + 1);
  }

  const auto farther = [hint](std::size_t a, std::size_t b) {  // is a farther from the hint than b?
    const auto dist = [hint](std::size_t p) { return p >= hint ? p - hint : hint - p; };
    return dist(a) != dist(b) ? dist(a) > dist(b) : a < hint;
  };
  std::size_t best_at = std::min(hint, file.size());
  std::size_t best_len = 0;
  for (std::size_t at = 0; at < file.size(); ++at) {
    const std::size_t len = matching_prefix(file, old, at, Match::Trimmed);
    if (len > best_len || (len == best_len && len > 0 && farther(best_at, at))) {
      best_at = at;
      best_len = len;
    }
  }
  const std::size_t line = best_at + best_len;
  const std::string found = line < file.size() ? text::quote(file.lines[line].text) : "end of file";
  return fmt::format("Hunk {} does not match the file at line {}: expected {}, found {}", number, line + 1,
                     text::quote(old[best_len].text), found);
}

// True when the hunk's old lines carry the line endings of the file lines
// they were matched to: then the diff was made from this file's bytes, and
// the endings of its added lines mean what they say. A diff whose endings
// differ throughout (pasted with CRLF, or written with LF for a CRLF file)
// says nothing about them.
bool endings_agree(const FileLines& file, const std::vector<OldLine>& old, std::size_t start) {
  if (old.empty()) return false;
  for (std::size_t k = 0; k < old.size(); ++k)
    if (file.lines[start + k].ending != old[k].ending) return false;
  return true;
}

// Places the hunks in diff order. Like the line numbers of a diff made
// against a shifted file, each hunk's search starts where its header says
// plus the offset at which the hunk before it was found.
std::expected<std::vector<Placement>, std::string> place_hunks(const FileLines& file,
                                                               const std::vector<Hunk>& hunks) {
  std::vector<Placement> placements;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const Hunk& hunk = hunks[i];
    if (hunk.lines.empty()) continue;
    const auto header = static_cast<std::int64_t>(header_line(hunk));
    const auto hint = static_cast<std::size_t>(std::max<std::int64_t>(0, header + offset));
    const std::vector<OldLine> old = old_side(hunk);
    if (old.empty()) {
      placements.push_back({i, std::min(hint, file.size()), 0});
      continue;
    }
    // An exact match at any distance beats one that needs trimming.
    auto start = find_nearest(file, old, hint, Match::Exact);
    if (!start) start = find_nearest(file, old, hint, Match::Trimmed);
    if (!start) return std::unexpected(mismatch_text(i + 1, hunk, hint, file, old));
    placements.push_back({i, *start, old.size(), endings_agree(file, old, *start)});
    offset = static_cast<std::int64_t>(*start) - header;
  }

  // Insertions at a line go before a hunk that starts there.
  std::stable_sort(placements.begin(), placements.end(), [](const Placement& a, const Placement& b) {
    return a.start != b.start ? a.start < b.start : a.length < b.length;
  });
  for (std::size_t i = 1; i < placements.size(); ++i) {
    const Placement& prev = placements[i - 1];
    const Placement& cur = placements[i];
    if (cur.start < prev.start + prev.length)
      return std::unexpected(
          fmt::format("Hunk {} overlaps hunk {} at line {}", cur.hunk + 1, prev.hunk + 1, cur.start + 1));
  }
  return placements;
}

}  // namespace

std::expected<std::string, std::string> apply_hunks(std::string_view text, const std::vector<Hunk>& hunks) {
  const FileLines file(text);
  auto placements = place_hunks(file, hunks);
  if (!placements) return std::unexpected(std::move(placements.error()));

  std::string_view eol = first_line_ending(text);
  if (eol.empty()) eol = "\n";
  std::vector<TextLine> out;
  out.reserve(file.size());
  std::size_t next = 0;  // first file line not yet copied
  for (const Placement& p : *placements) {
    out.insert(out.end(), file.lines.begin() + next, file.lines.begin() + p.start);
    std::size_t old_line = p.start;
    for (const HunkLine& line : hunks[p.hunk].lines) {
      switch (line.kind) {
        case Kind::Context: out.push_back(file.lines[old_line++]); break;  // the file's own text
        case Kind::Removed: ++old_line; break;
        case Kind::Added:
          out.push_back(
              {line.text, line.ending.empty() || p.diff_endings ? std::string_view(line.ending) : eol});
          break;
      }
    }
    next = p.start + p.length;
  }
  out.insert(out.end(), file.lines.begin() + next, file.lines.end());

  // Only the last line may go without a line ending; whether it does is the
  // file's (an untouched line) or the diff's (an added line) to say.
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i].ending.empty()) out[i].ending = eol;

  std::string result;
  for (const TextLine& line : out) {
    result.append(line.text);
    result.append(line.ending);
  }
  return result;
}

}  // namespace qavo::tools::builtin
