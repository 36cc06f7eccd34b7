#include "platform/html/block_writer.hpp"

#include <algorithm>
#include <utility>

#include "platform/text/utf8.hpp"

namespace qavo::html {

namespace {

bool is_collapsible_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_markdown_punctuation(char c) {
  return c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']';
}

std::string_view trim_end_blanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at blanks into lines of at most `avail` characters; a longer word
// keeps a line of its own.
std::vector<std::string> wrap(std::string_view s, std::size_t avail) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_chars = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view word = s.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    const std::size_t chars = text::char_count(word);
    if (current_chars > 0 && current_chars + 1 + chars > avail) {
      lines.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
    if (current_chars > 0) {
      current += ' ';
      ++current_chars;
    }
    current += word;
    current_chars += chars;
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

}  // namespace

// ---- inline content ----

void BlockWriter::text(std::string_view s, bool escape) {
  for (char c : s) {
    if (is_collapsible_space(c)) {
      space_pending_ = true;
      continue;
    }
    before_visible();
    if (escape && is_markdown_punctuation(c)) inline_ += '\\';
    inline_ += c;
  }
}

void BlockWriter::atom(std::string_view s) {
  if (s.empty()) return;
  before_visible();
  inline_ += s;
}

void BlockWriter::hard_break() {
  space_pending_ = false;
  inline_ += '\n';
}

void BlockWriter::open_marker(std::string open, std::string close) {
  pending_.push_back(Marker{std::move(open), std::move(close)});
}

void BlockWriter::close_marker() {
  // Markers still pending were opened after every written one, so the
  // innermost open marker is the last pending one when there is any.
  if (!pending_.empty()) {
    pending_.pop_back();
  } else if (!written_.empty()) {
    inline_ += written_.back().close;
    written_.pop_back();
  }
}

// A blank that collapsed before this character is written first (never at
// the start of a line), then the markers opened since the last character.
void BlockWriter::before_visible() {
  if (space_pending_) {
    if (!inline_.empty() && inline_.back() != '\n') inline_ += ' ';
    space_pending_ = false;
  }
  for (auto& m : pending_) {
    inline_ += m.open;
    written_.push_back(std::move(m));
  }
  pending_.clear();
}

// ---- blocks ----

void BlockWriter::end_block(int gap) {
  flush_inline();
  gap_ = std::max(gap_, gap);
}

void BlockWriter::push_prefix(std::string first, std::string rest) {
  flush_inline();
  prefixes_.push_back(Prefix{std::move(first), std::move(rest)});
}

void BlockWriter::pop_prefix() {
  flush_inline();
  if (!prefixes_.empty()) prefixes_.pop_back();
}

void BlockWriter::line(std::string_view s) {
  flush_inline();
  emit(trim_end_blanks(s));
}

void BlockWriter::verbatim(std::string_view s) {
  flush_inline();
  std::size_t i = 0;
  for (;;) {
    const std::size_t lf = s.find('\n', i);
    emit(s.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i));
    if (lf == std::string_view::npos) break;
    i = lf + 1;
  }
}

std::string BlockWriter::finish() {
  flush_inline();
  while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
  return std::move(out_);
}

void BlockWriter::flush_inline() {
  // Markers open at the end of the block close here and open again before
  // the next block's first character.
  for (auto it = written_.rbegin(); it != written_.rend(); ++it) inline_ += it->close;
  pending_.insert(pending_.begin(), std::make_move_iterator(written_.begin()),
                  std::make_move_iterator(written_.end()));
  written_.clear();
  space_pending_ = false;
  if (inline_.empty()) return;

  std::vector<std::string_view> pieces;
  std::string_view rest = inline_;
  for (;;) {
    const std::size_t lf = rest.find('\n');
    pieces.push_back(trim_end_blanks(rest.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::size_t first = 0;
  while (first < pieces.size() && pieces[first].empty()) ++first;

  std::size_t prefix_chars = 0;
  for (const auto& p : prefixes_) prefix_chars += text::char_count(p.rest);
  const std::size_t avail = width_ > prefix_chars ? width_ - prefix_chars : 1;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    std::string piece(pieces[i]);
    // A break before an empty line needs no marker: the empty line ends the paragraph.
    if (i + 1 < pieces.size() && !piece.empty() && !pieces[i + 1].empty()) piece += hard_break_suffix_;
    if (width_ == 0 || piece.empty()) {
      emit(piece);
      continue;
    }
    for (const auto& l : wrap(piece, avail)) emit(l);
  }
  inline_.clear();
}

void BlockWriter::emit(std::string_view content) {
  if (gap_ >= 2 && !out_.empty()) {
    // A blank line carries only the prefixes already in use (an open quote),
    // not those of a block that has not started yet.
    std::string blank;
    for (const auto& p : prefixes_) {
      if (p.used) blank += p.rest;
    }
    out_ += trim_end_blanks(blank);
    out_ += '\n';
  }
  gap_ = 0;
  std::string prefix = current_prefix(true);
  if (content.empty()) {
    out_ += trim_end_blanks(prefix);
  } else {
    out_ += prefix;
    out_ += content;
  }
  out_ += '\n';
}

std::string BlockWriter::current_prefix(bool mark_used) {
  std::string prefix;
  for (auto& p : prefixes_) {
    prefix += p.used ? p.rest : p.first;
    if (mark_used) p.used = true;
  }
  return prefix;
}

}  // namespace qavo::html
