#pragma once
// The output side of the HTML converters: lays inline text out in blocks
// with line prefixes (quote markers, list markers and their indentation),
// collapses white space as browsers do, keeps inline markers balanced
// within a block, and wraps lines at a width.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qavo::html {

class BlockWriter {
 public:
  // `width` 0: no wrapping. `hard_break_suffix` ends each line that a hard
  // break ends ("  " in Markdown).
  BlockWriter(std::size_t width, std::string hard_break_suffix)
      : width_(width), hard_break_suffix_(std::move(hard_break_suffix)) {}

  // ---- inline content of the current block ----
  // Text whose runs of ASCII white space collapse to one blank; `escape`
  // puts a backslash before each Markdown punctuation character.
  void text(std::string_view s, bool escape);
  // An unbreakable piece written as given (a code span, an image).
  void atom(std::string_view s);
  // A collapsible blank, as white space in text is.
  void space() { space_pending_ = true; }
  // Ends the line without ending the block.
  void hard_break();
  // An inline marker pair around what follows until close_marker(); a pair
  // around nothing is left out, and a pair that spans blocks is closed at
  // the end of one block and opened again in the next.
  void open_marker(std::string open, std::string close);
  void close_marker();

  // ---- blocks ----
  // Ends the current block; the next starts after `gap` line ends (1: on the
  // next line, 2: after a blank line). Gaps of successive calls do not add up.
  void end_block(int gap);
  // Lines from now on start with `first` (the first line) or `rest`.
  void push_prefix(std::string first, std::string rest);
  void pop_prefix();
  // One line as given, not wrapped.
  void line(std::string_view s);
  // Lines as given (split at line feeds), not wrapped.
  void verbatim(std::string_view s);

  // The whole output, without trailing blank lines.
  std::string finish();

 private:
  struct Prefix {
    std::string first;
    std::string rest;
    bool used = false;
  };
  struct Marker {
    std::string open;
    std::string close;
  };

  void before_visible();
  void flush_inline();
  void emit(std::string_view content);
  std::string current_prefix(bool mark_used);

  std::size_t width_;
  std::string hard_break_suffix_;
  std::string out_;
  std::string inline_;  // the current block's text; '\n' marks a hard break
  bool space_pending_ = false;
  int gap_ = 0;
  std::vector<Prefix> prefixes_;
  std::vector<Marker> pending_;  // opened, nothing written inside yet
  std::vector<Marker> written_;  // opened and written in this block
};

}  // namespace qavo::html
