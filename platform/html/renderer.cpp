/*
 * Turns a parsed subtree into Markdown or plain text in one walk. On the way down, enter writes
 * the opening output to a BlockWriter and pushes an undo record for a node whose children are to
 * be walked; on the way up, leave pops that record and writes the matching end. Preformatted
 * blocks, images, Markdown code spans and tables are written whole in enter, without walking their
 * children. Each table cell goes through a Renderer of its own, so its lists and prefixes stay out
 * of the surrounding output.
 */
#include "platform/html/renderer.hpp"

#include <gumbo.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/html/block_writer.hpp"
#include "platform/html/walk.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::html {

namespace {

// Tables are laid out by rendering each cell on its own; past this nesting a
// table's cells flow as text, which bounds the recursion.
constexpr int kMaxTableNesting = 4;

// Nodes that are not elements give the unknown tag, so the union in the raw node is read only when
// it holds an element.
GumboTag tag_of(Node n) { return n.is_element() ? n.raw()->v.element.tag : GUMBO_TAG_UNKNOWN; }

bool is_dropped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA: return true;
    default: return false;
  }
}

// Blocks separated by a blank line.
bool is_paragraph_block(GumboTag t) {
  // DL is here while DT and DD are line blocks: a definition list is set off by blank lines, but
  // its entries follow on successive lines.
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DETAILS: return true;
    default: return false;
  }
}

// Blocks that only start a new line.
bool is_line_block(GumboTag t) {
  // table() reads its rows itself, so the walk meets TR here when a table past the nesting limit
  // flows as text, one row to a line.
  switch (t) {
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_TR: return true;
    default: return false;
  }
}

// The 0 for other tags serves as "no" in enter; other results are also the number of "#" signs.
int heading_level(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

bool is_code_span(GumboTag t) {
  return t == GUMBO_TAG_CODE || t == GUMBO_TAG_KBD || t == GUMBO_TAG_SAMP || t == GUMBO_TAG_TT;
}

// The text of a pre block: its text with <br> as a line end; one line end
// at its very end is dropped.
std::string pre_text(Node pre) {
  std::string out;
  // Each node below the pre block is visited in turn, so text inside nested elements such as code
  // or span is gathered too.
  for (Node n = next_in_subtree(pre, pre); n; n = next_in_subtree(n, pre)) {
    if (tag_of(n) == GUMBO_TAG_BR) out += '\n';
    out += n.own_text();
  }
  // Only one goes: "a\n\n" becomes "a\n", which keeps a blank last line.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "language-x" or "lang-x" in the class of the pre block or of its first code child.
std::string fence_language(Node pre) {
  // The pre block comes first, so its own class wins over that of a code child.
  std::vector<Node> candidates{pre};
  for (Node c : pre.element_children()) {
    if (tag_of(c) == GUMBO_TAG_CODE) candidates.push_back(c);
  }
  for (Node n : candidates) {
    for (std::string_view cls : text::split_whitespace(n.attr_or_empty("class"))) {
      for (std::string_view p : {std::string_view("language-"), std::string_view("lang-")}) {
        // "language-cpp" gives "cpp"; a bare "language-" names nothing and is passed over.
        if (cls.starts_with(p) && cls.size() > p.size()) return std::string(cls.substr(p.size()));
      }
    }
  }
  return {};
}

// The shortest run of backticks (at least `min`) that the text does not contain.
std::string backtick_fence(std::string_view s, std::size_t min) {
  // For "a``b" the longest run is 2, so the fence has three backticks when min is 1; text without
  // backticks gets exactly min.
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max(min, longest + 1), '`');
}

// An address as a Markdown link target: blanks and parentheses encoded.
std::string link_target(std::string_view url) {
  // A raw ")" could end the target early: "a (1)" becomes "a%20%281%29".
  std::string out;
  for (char c : text::trim(url)) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '(') {
      out += "%28";
    } else if (c == ')') {
      out += "%29";
    } else if (c == '\n' || c == '\r' || c == '\t') {
      // A line end or tab inside the address is left out, which keeps the link on one line.
      continue;
    } else {
      out += c;
    }
  }
  return out;
}

// For alt text, which is assembled by hand into an image; a "]" in it would otherwise end the
// brackets early, so "a]b" becomes "a\]b".
std::string escape_markdown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// Holds the state of one walk. The records in undo_ match the nodes entered and not yet left,
// innermost last, and the prefixes and markers open in out_ are closed in that same order.
class Renderer {
 public:
  Renderer(RenderStyle style, std::size_t width, int table_depth)
      : style_(style),
        width_(width),
        table_depth_(table_depth),
        out_(width, style == RenderStyle::Markdown ? "  " : "") {}

  std::string run(Node root) {
    walk(root, *this);
    return out_.finish();
  }

  // Returns whether to walk the children. Each path that returns true must push exactly one undo
  // record and each that returns false none, because leave pops one without looking at the node.
  bool enter(Node n) {
    switch (n.kind()) {
      case NodeKind::Text: text_node(n); return false;
      case NodeKind::Comment: return false;
      case NodeKind::Document: undo_.push_back(Undo::None); return true;
      case NodeKind::Element: break;
    }
    const GumboTag t = tag_of(n);
    if (is_dropped(t)) return false;
    if (const int level = heading_level(t)) return heading(level);
    switch (t) {
      case GUMBO_TAG_BR:
        // A "#" heading has to stay on one line, so a break inside it becomes a space, in plain
        // text as well.
        if (heading_depth_ > 0) {
          out_.space();
        } else {
          out_.hard_break();
        }
        return false;
      case GUMBO_TAG_HR:
        out_.end_block(2);
        if (markdown()) out_.line("---");
        out_.end_block(2);
        return false;
      case GUMBO_TAG_IMG: image(n); return false;
      case GUMBO_TAG_PRE: pre(n); return false;
      case GUMBO_TAG_TABLE:
        // The depth starts at 0 and grows by one per cell renderer, so four nested tables are laid
        // out (depths 0 to 3) and a fifth flows as text.
        if (table_depth_ < kMaxTableNesting) {
          table(n);
          return false;
        }
        return block(1);
      case GUMBO_TAG_TD:
      // The space before and the one written by leave keep the words of neighbouring cells apart
      // when a table flows as text.
      case GUMBO_TAG_TH: out_.space(); return push(Undo::Space);
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_MENU:
      case GUMBO_TAG_DIR: return list(n, t == GUMBO_TAG_OL);
      case GUMBO_TAG_LI: return list_item();
      case GUMBO_TAG_BLOCKQUOTE:
        // The block before must end first, or its last line could fall under the quote's prefix.
        out_.end_block(2);
        if (markdown()) {
          out_.push_prefix("> ", "> ");
        } else {
          out_.push_prefix("  ", "  ");
        }
        return push(Undo::Quote);
      case GUMBO_TAG_A: return link(n);
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
      case GUMBO_TAG_CITE:
      case GUMBO_TAG_VAR:
      case GUMBO_TAG_DFN: return marker("*", "*");
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: return marker("**", "**");
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE: return marker("~~", "~~");
      default: break;
    }
    if (is_code_span(t)) return code_span(n);
    if (is_paragraph_block(t)) return block(2);
    if (is_line_block(t)) return block(1);
    // Other elements, such as span, add nothing of their own, but still need a record to keep
    // undo_ in step.
    return push(Undo::None);
  }

  void leave(Node) {
    const Undo u = undo_.back();
    undo_.pop_back();
    switch (u) {
      case Undo::None: break;
      case Undo::Space: out_.space(); break;
      case Undo::Marker: out_.close_marker(); break;
      case Undo::Block1: out_.end_block(1); break;
      case Undo::Block2: out_.end_block(2); break;
      case Undo::Heading:
        // The heading's text must be ended while its prefix is still in force; the prefix was
        // pushed for Markdown only, so the pop has the same condition.
        out_.end_block(2);
        if (markdown()) out_.pop_prefix();
        --heading_depth_;
        break;
      case Undo::Quote:
        out_.end_block(2);
        out_.pop_prefix();
        out_.end_block(2);
        break;
      case Undo::List:
        // Popped first, so that an empty stack means the outermost list has ended: that one is
        // followed by a blank line, a nested one only by a new line.
        lists_.pop_back();
        out_.end_block(lists_.empty() ? 2 : 1);
        break;
      case Undo::ListItem:
        out_.end_block(1);
        out_.pop_prefix();
        break;
      case Undo::CodeSpan: --code_depth_; break;
    }
  }

 private:
  // What leave has to do for an entered node; None stands for nodes that opened nothing.
  enum class Undo { None, Space, Marker, Block1, Block2, Heading, Quote, List, ListItem, CodeSpan };
  struct List {
    bool ordered = false;
    long next = 1;
  };

  bool markdown() const { return style_ == RenderStyle::Markdown; }
  bool push(Undo u) {
    undo_.push_back(u);
    return true;
  }

  void text_node(Node n) { out_.text(n.own_text(), markdown() && code_depth_ == 0); }

  bool block(int gap) {
    out_.end_block(gap);
    // The gap is kept in the record, so the block ends with the same spacing it began with.
    return push(gap == 1 ? Undo::Block1 : Undo::Block2);
  }

  bool heading(int level) {
    out_.end_block(2);
    if (markdown()) {
      // Level 3 gives "### ". It is passed for the first line and the later ones alike.
      std::string marker = std::string(static_cast<std::size_t>(level), '#') + " ";
      out_.push_prefix(marker, marker);
    }
    ++heading_depth_;
    return push(Undo::Heading);
  }

  bool marker(const char* open, const char* close) {
    if (!markdown() || code_depth_ > 0) return push(Undo::None);
    out_.open_marker(open, close);
    return push(Undo::Marker);
  }

  bool link(Node n) {
    const auto href = n.attr("href");
    // Without a usable address the link's text is still walked and comes out as ordinary text.
    if (!markdown() || code_depth_ > 0 || !href || text::trim(*href).empty()) return push(Undo::None);
    // The closing half is built now, because leave gets only the undo record and no longer reads
    // the element.
    out_.open_marker("[", "](" + link_target(*href) + ")");
    return push(Undo::Marker);
  }

  // A code span's content is written as one piece, with backticks that its
  // own backticks cannot end; white space at its edges stays outside.
  bool code_span(Node n) {
    if (!markdown()) {
      ++code_depth_;
      return push(Undo::CodeSpan);
    }
    if (code_depth_ > 0) return push(Undo::None);
    const std::string raw = n.text();
    const std::string content = text::collapse_whitespace(raw);
    if (content.empty()) {
      // White space alone still separates words: "a<code> </code>b" must not become "ab".
      if (!raw.empty()) out_.space();
      return false;
    }
    // "x<code> y </code>z" becomes "x `y` z", with the blanks outside the backticks.
    if (text::trim_start(raw).size() != raw.size()) out_.space();
    const std::string fence = backtick_fence(content, 1);
    // A backtick at an edge would merge with the fence, so a blank parts them: content "`a" is
    // written as "`` `a ``".
    const bool pad = content.front() == '`' || content.back() == '`';
    out_.atom(fence + (pad ? " " : "") + content + (pad ? " " : "") + fence);
    if (text::trim_end(raw).size() != raw.size()) out_.space();
    return false;
  }

  void image(Node n) {
    const std::string_view alt = n.attr_or_empty("alt");
    if (!markdown()) {
      out_.text(alt, false);
      return;
    }
    const auto src = n.attr("src");
    // An image without a source cannot be a Markdown image, so only its alt text is left, escaped
    // like other text.
    if (!src || text::trim(*src).empty()) {
      out_.text(alt, true);
      return;
    }
    out_.atom("![" + escape_markdown(text::collapse_whitespace(alt)) + "](" + link_target(*src) + ")");
  }

  void pre(Node n) {
    const std::string content = pre_text(n);
    out_.end_block(2);
    if (markdown()) {
      // At least three backticks, and more when the content holds such a run: with three inside,
      // the fence has four.
      const std::string fence = backtick_fence(content, 3);
      out_.line(fence + fence_language(n));
      out_.verbatim(content);
      out_.line(fence);
    } else if (!content.empty()) {
      out_.verbatim(content);
    }
    out_.end_block(2);
  }

  bool list(Node n, bool ordered) {
    // A list inside a list starts on the next line, without the blank line an outermost list gets.
    out_.end_block(lists_.empty() ? 2 : 1);
    List l{ordered, 1};
    if (ordered) {
      const std::string_view start = text::trim(n.attr_or_empty("start"));
      long value = 0;
      const auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), value);
      // The whole trimmed value must be a number that fits a long: "5" starts at 5, while "5a", an
      // empty value or an overflow leaves 1.
      if (ec == std::errc() && end == start.data() + start.size()) l.next = value;
    }
    lists_.push_back(l);
    return push(Undo::List);
  }

  bool list_item() {
    out_.end_block(1);
    // Also the marker of an item that stands outside any list.
    std::string marker = "* ";
    if (!lists_.empty() && lists_.back().ordered) {
      long& next = lists_.back().next;
      marker = std::to_string(next) + ". ";
      // A page may start a list at the largest number: the items after it keep it.
      if (next < std::numeric_limits<long>::max()) ++next;
    }
    // Later lines are indented by the marker's length, so they line up with the item's text: two
    // blanks after "* ", four after "10. ".
    out_.push_prefix(marker, std::string(marker.size(), ' '));
    return push(Undo::ListItem);
  }

  void table(Node n);

  RenderStyle style_;
  // Given to out_ as well; kept here because table() needs it to decide on alignment.
  std::size_t width_;
  int table_depth_;
  BlockWriter out_;
  std::vector<Undo> undo_;
  std::vector<List> lists_;
  // Counts open headings in both styles, and matters only for line breaks.
  int heading_depth_ = 0;
  int code_depth_ = 0;
};

// ---- tables ----

// The rows of a table, those of its own sections only (not of nested tables).
std::vector<Node> table_rows(Node table) {
  // Rows come in document order, so a tfoot placed before the tbody has its rows first.
  std::vector<Node> rows;
  for (Node c : table.element_children()) {
    const GumboTag t = tag_of(c);
    if (t == GUMBO_TAG_TR) {
      rows.push_back(c);
    } else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) {
      for (Node r : c.element_children()) {
        if (tag_of(r) == GUMBO_TAG_TR) rows.push_back(r);
      }
    }
  }
  return rows;
}

// A rendered cell can hold several lines, but a table row must be one line: "a\n\nb" becomes "a
// b".
std::string join_lines(std::string_view s) {
  std::string out;
  for (std::string_view piece : text::split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string pad_to(std::string s, std::size_t chars) {
  // Counted in characters, not bytes, since one UTF-8 character can take several bytes; text
  // already long enough is returned as it is.
  const std::size_t have = text::char_count(s);
  if (have < chars) s.append(chars - have, ' ');
  return s;
}

// Renders the cells and the caption to one-line strings first, then writes the table, because the
// column count and widths are known only after the last row.
void Renderer::table(Node n) {
  std::vector<std::vector<std::string>> rows;
  std::size_t columns = 0;
  for (Node row : table_rows(n)) {
    std::vector<std::string> cells;
    for (Node cell : row.element_children()) {
      const GumboTag t = tag_of(cell);
      if (t != GUMBO_TAG_TD && t != GUMBO_TAG_TH) continue;
      // Width 0 keeps the cell unwrapped, and the raised depth is what stops endless nesting.
      std::string content = join_lines(Renderer(style_, 0, table_depth_ + 1).run(cell));
      if (markdown()) {
        std::string escaped;
        // A bare "|" would start a new cell. Done on the rendered text, so pipes within code spans
        // are covered too.
        for (char c : content) {
          if (c == '|') escaped += '\\';
          escaped += c;
        }
        content = std::move(escaped);
      }
      cells.push_back(std::move(content));
    }
    columns = std::max(columns, cells.size());
    rows.push_back(std::move(cells));
  }
  std::string caption;
  for (Node c : n.element_children()) {
    if (tag_of(c) == GUMBO_TAG_CAPTION) caption = join_lines(Renderer(style_, 0, table_depth_ + 1).run(c));
  }

  out_.end_block(2);
  if (!caption.empty()) {
    // The caption was already escaped by its own Renderer; escaping here again would double the
    // backslashes.
    out_.text(caption, false);
    out_.end_block(1);
  }
  // Without cells only the caption remains. Past this point there is at least one row for
  // rows.front(), and columns - 1 cannot wrap around.
  if (columns == 0) return;
  // Short rows are filled up with empty cells, so all lines have the same number of columns.
  for (auto& r : rows) r.resize(columns);

  if (markdown()) {
    auto row_line = [](const std::vector<std::string>& cells) {
      std::string line = "|";
      for (const auto& c : cells) line += " " + c + " |";
      return line;
    };
    out_.line(row_line(rows.front()));
    // Markdown needs this line after the first row to recognise a table.
    out_.line(row_line(std::vector<std::string>(columns, "---")));
    for (std::size_t i = 1; i < rows.size(); ++i) out_.line(row_line(rows[i]));
  } else {
    // Columns are aligned when the table fits the width.
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& r : rows) {
      for (std::size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], text::char_count(r[i]));
    }
    // Each " | " between columns takes three: widths 5, 4 and 6 make 3 * 2 + 15 = 21, so the
    // columns are aligned at width 21 or more, or when there is no limit.
    std::size_t total = 3 * (columns - 1);
    for (std::size_t w : widths) total += w;
    const bool align = width_ == 0 || total <= width_;
    for (const auto& r : rows) {
      std::string line;
      for (std::size_t i = 0; i < columns; ++i) {
        if (i > 0) line += " | ";
        // The last column is not padded, which avoids trailing blanks.
        line += align && i + 1 < columns ? pad_to(r[i], widths[i]) : r[i];
      }
      out_.line(line);
    }
  }
  out_.end_block(2);
}

}  // namespace

// Each call uses a new Renderer, since one keeps its output and stacks from a single walk.
std::string render(Node node, RenderStyle style, std::size_t width) {
  return Renderer(style, width, 0).run(node);
}

}  // namespace qavo::html
