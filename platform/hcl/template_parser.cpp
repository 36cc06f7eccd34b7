// Templates: quoted strings and heredocs.
//
//   QuotedTemplate = '"' { Literal | Escape | Interpolation | Directive } '"'   (on one line)
//   Heredoc        = ( "<<" | "<<-" ) Name Newline { Line } [ Spaces ] Name
//                    (the body: literal text, interpolations and directives)
//   Interpolation  = "${" [ "~" ] Expression [ "~" ] "}"
//   Directive      = "%{" [ "~" ] ( "if" Expression | "else" | "endif"
//                                 | "for" Name [ "," Name ] "in" Expression | "endfor" ) [ "~" ] "}"
//   Escape         = "\n" | "\r" | "\t" | '\"' | "\\" | "\u" Hex4 | "\U" Hex8     (quoted only)
//   "$${" and "%%{" are a literal "${" and "%{" (both forms).
//
// Template text is scanned here character by character: the token scanner
// only runs inside ${ } and %{ }. A heredoc's closing line holds its name
// alone (spaces around it allowed); `<<-` removes from each line the
// indentation common to all lines that are not blank.
#include <algorithm>
#include <limits>

#include "platform/hcl/detail/parser.hpp"

namespace qavo::hcl::detail {
namespace {

// Line breaks are left out on purpose, so loops that skip blanks stop at the end of the line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Puts the high bits in the lead byte and six bits in each following byte. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates and values
// above 0x10FFFF are not checked here; decode_escape refuses them beforehand.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `$${` and `%%{` as the literal `${` and `%{`.
std::string decode_doubled_markers(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out += raw[i];
    // The first marker character is already copied, so skipping the second turns "$${" into "${".
    // A "$$" with no brace after it stays as it is, and "$$${" becomes "$${".
    if ((raw[i] == '$' || raw[i] == '%') && starts_with(raw, i + 1, std::string(1, raw[i]) + "{")) ++i;
  }
  return out;
}

// The raw text that starts at source offset `begin`, with up to `indent`
// spaces or tabs removed after each of the (sorted) line starts.
std::string strip_indent(std::string_view raw, std::size_t begin, const std::vector<std::size_t>& line_starts,
                         std::size_t indent) {
  std::string out;
  out.reserve(raw.size());
  auto next_start = std::lower_bound(line_starts.begin(), line_starts.end(), begin);
  std::size_t i = 0;
  while (i < raw.size()) {
    // Only recorded line starts lose indentation, so a part that begins in the middle of a line
    // keeps its leading blanks. With an indent of 2, "    a" keeps two spaces, and a blank line
    // shorter than the indent loses just the blanks it has.
    if (next_start != line_starts.end() && *next_start == begin + i) {
      for (std::size_t k = 0; k < indent && i < raw.size() && is_blank(raw[i]); ++k) ++i;
      ++next_start;
      continue;
    }
    // Copies up to the next line start, line break included. The minimum is needed because
    // line_starts covers the whole heredoc while raw may be a single part of it.
    const std::size_t stop =
        next_start == line_starts.end() ? raw.size() : std::min(*next_start - begin, raw.size());
    out.append(raw.substr(i, stop - i));
    i = stop;
  }
  return out;
}

// Callers cast a Closer to int, so these numbers must follow the values of that enum.
std::string_view closer_name(int closer) {
  switch (closer) {
    case 2: return "%{ else }";
    case 3: return "%{ endif }";
    default: return "%{ endfor }";
  }
}

}  // namespace

// State of one template, passed by reference through the nested if and for bodies. Line starts and
// literal offsets are therefore gathered in source order whatever the nesting, and finish_heredoc
// depends on that order.
struct Parser::TemplateScan {
  Template::Form form = Template::Form::Quoted;
  std::size_t open = 0;     // offset of the opening quote or heredoc introducer
  std::string_view marker;  // heredoc: the closing name
  // Set only by a line break in literal text or at the start of the content. A break inside ${ }
  // leaves it false, so no closing name is looked for there and the line loses no indentation.
  bool at_line_start = false;
  std::vector<std::size_t> line_starts;     // heredoc: lines that start in literal text
  std::vector<std::size_t> literal_begins;  // heredoc: source offset of each literal part, in order

  bool quoted() const { return form == Template::Form::Quoted; }
};

std::optional<Expression> Parser::parse_quoted(const Token& quote) {
  TemplateScan scan;
  scan.open = quote.begin;
  std::vector<TemplatePart> parts;
  const std::size_t content_begin = pos_;
  const Closed closed = HCL_TRY(parse_template_parts(scan, parts));
  HCL_TRY(check_template_end(closed));
  const std::size_t content_end = pos_;
  // parse_template_parts stops at the closing quote without consuming it, which lets content_end
  // be read first.
  ++pos_;  // the closing quote
  // Text without interpolations or directives is reduced to a String, which parse_block relies on
  // for labels. "${a}" has one part too, but it is no literal and stays a Template.
  if (parts.empty())
    return make_template(String{}, quote.begin, pos_, content_begin, content_end, std::nullopt);
  if (parts.size() == 1) {
    if (auto* literal = std::get_if<TemplateLiteral>(&parts.front().value))
      return make_template(String{std::move(literal->text)}, quote.begin, pos_, content_begin, content_end,
                           std::nullopt);
  }
  return make_template(Template{Template::Form::Quoted, std::move(parts)}, quote.begin, pos_, content_begin,
                       content_end, std::nullopt);
}

std::optional<Expression> Parser::parse_heredoc(const Token& intro) {
  TemplateScan scan;
  scan.open = intro.begin;
  // The introducer token covers the marker and the name. In "<<-EOF" offset 2 is "-", so the name
  // starts at offset 3 and has 6 - 3 = 3 characters.
  const bool indented = text_[intro.begin + 2] == '-';
  scan.form = indented ? Template::Form::IndentedHeredoc : Template::Form::Heredoc;
  scan.marker = text_.substr(intro.begin + (indented ? 3 : 2), intro.end - intro.begin - (indented ? 3 : 2));
  // The line break must come right after the name, so even a space or a comment there is refused.
  const std::size_t newline = newline_length(text_, pos_);
  if (newline == 0)
    return fail(pos_, "Invalid heredoc",
                "A line break must follow the heredoc introducer \"" + std::string(token_text(intro)) +
                    "\" directly; the text of the heredoc starts on the next line.");
  pos_ += newline;
  // Makes the first line a candidate for the closing line, so an empty heredoc is possible.
  scan.at_line_start = true;
  const std::size_t content_begin = pos_;
  std::vector<TemplatePart> parts;
  const Closed closed = HCL_TRY(parse_template_parts(scan, parts));
  HCL_TRY(check_template_end(closed));
  // pos_ is at the start of the closing line, so the content includes the line break before it.
  // at_heredoc_close has already matched the name after the blanks, which is why the loop below
  // has no bounds check.
  const std::size_t content_end = pos_;
  while (is_blank(text_[pos_])) ++pos_;
  pos_ += scan.marker.size();  // what follows the name on its line is left to the caller
  std::optional<std::string> text;
  if (indented) {
    const std::size_t indent = finish_heredoc(scan, parts);
    // This text loses the indentation but is otherwise as written: "$${" and the template
    // sequences are not decoded in it, unlike in the literal parts.
    text = strip_indent(text_.substr(content_begin, content_end - content_begin), content_begin,
                        scan.line_starts, indent);
  } else {
    finish_heredoc(scan, parts);
  }
  return make_template(Template{scan.form, std::move(parts)}, intro.begin, pos_, content_begin, content_end,
                       std::move(text));
}

Ok Parser::check_template_end(const Closed& closed) {
  // Only End may finish a whole template. An else, endif or endfor gets this far when no enclosing
  // directive was there to consume it.
  if (closed.closer == Closer::End) return kOk;
  const std::string_view opener = closed.closer == Closer::EndFor ? "%{ for }" : "%{ if }";
  return fail(closed.at, "Unexpected template directive",
              "There is no open " + std::string(opener) + " for this " +
                  std::string(closer_name(static_cast<int>(closed.closer))) + " to belong to.");
}

// Literal text, interpolations and directives up to the end of the template
// or a directive that closes an enclosing one (else, endif, endfor).
std::optional<Parser::Closed> Parser::parse_template_parts(TemplateScan& scan,
                                                           std::vector<TemplatePart>& parts) {
  std::string literal;  // decoded (quoted) or raw (heredoc) text of the current literal part
  // The string is cleared after the move because a moved-from string has an unspecified value.
  // Empty literals are never added to the parts.
  auto flush = [&] {
    if (literal.empty()) return;
    parts.push_back({TemplateLiteral{std::move(literal)}});
    literal.clear();
  };
  auto append = [&](std::string_view text) {
    // The offset is noted before pos_ moves, once for each literal part. Quoted strings need none,
    // as their text is decoded while it is read.
    if (literal.empty() && !scan.quoted()) scan.literal_begins.push_back(pos_);
    literal += text;
    pos_ += text.size();
  };
  while (true) {
    if (scan.at_line_start) {
      // Tested before the end of the text, so a closing name on a last line without a newline is
      // still found. Inside an open %{ if } the End goes to parse_template_if, which reports the
      // missing endif.
      if (at_heredoc_close(scan)) {
        flush();
        return Closed{Closer::End, pos_};
      }
      // The closing line never gets here, so its own indentation has no part in the common one.
      scan.line_starts.push_back(pos_);
      scan.at_line_start = false;
    }
    if (pos_ >= text_.size()) {
      if (scan.quoted())
        return fail(scan.open, "Unterminated template string",
                    "The quoted string opened here has no closing quote.");
      return fail(scan.open, "Unterminated heredoc",
                  "No line holding the closing name \"" + std::string(scan.marker) +
                      "\" follows the heredoc opened here.");
    }
    const char c = text_[pos_];
    if (const std::size_t newline = newline_length(text_, pos_)) {
      if (scan.quoted())
        return fail(pos_, "Invalid multi-line string",
                    "A quoted string must end on the line where it starts: write a line break as \\n, or use "
                    "a heredoc (<<EOF).");
      append(text_.substr(pos_, newline));
      scan.at_line_start = true;
    } else if (scan.quoted() && c == '"') {
      flush();
      return Closed{Closer::End, pos_};
    } else if (scan.quoted() && c == '\\') {
      // decode_escape moves pos_ itself; append would not do, since the decoded text and its
      // source differ in length.
      HCL_TRY(decode_escape(literal));
    } else if (starts_with(text_, pos_, "$${") || starts_with(text_, pos_, "%%{")) {
      // All three characters are consumed at once, otherwise the next round would see "${" and
      // open an interpolation. A heredoc keeps them raw, because strip_indent needs text whose
      // offsets still match the source.
      if (scan.quoted()) {
        literal += text_.substr(pos_ + 1, 2);
        pos_ += 3;
      } else {
        append(text_.substr(pos_, 3));  // decoded once the indentation is known
      }
    } else if (starts_with(text_, pos_, "${")) {
      flush();
      const std::size_t open = pos_;
      pos_ += 2;
      NewlineMode mode(*this, true);
      accept(Tok::Tilde);
      Expression expr = HCL_TRY(parse_expression());
      // Leaves pos_ right after the "}", with no further token consumed, so blanks that follow it
      // remain literal text.
      HCL_TRY(close_template_sequence(open, "interpolation"));
      // Built in place: moving a whole part in trips a false -Wmaybe-uninitialized.
      parts.emplace_back().value.emplace<TemplateInterpolation>(TemplateInterpolation{std::move(expr)});
    } else if (starts_with(text_, pos_, "%{")) {
      flush();
      const Closed closed = HCL_TRY(parse_directive(scan, parts));
      // None means a complete if or for was added to parts and scanning goes on. Any other closer
      // belongs to an enclosing directive and is handed up.
      if (closed.closer != Closer::None) return closed;
    } else {
      // A run of ordinary characters.
      std::size_t end = pos_ + 1;
      // The search starts one character on, so the character at pos_ is always taken. That way a
      // lone "$", or a quote or backslash in a heredoc, counts as ordinary text and the loop still
      // advances.
      while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' && text_[end] != '$' &&
             text_[end] != '%' && text_[end] != '\n' && text_[end] != '\r')
        ++end;
      append(text_.substr(pos_, end - pos_));
    }
  }
}

std::optional<Parser::Closed> Parser::parse_directive(TemplateScan& scan, std::vector<TemplatePart>& parts) {
  const std::size_t open = pos_;
  pos_ += 2;
  Token keyword;
  {
    NewlineMode mode(*this, true);
    accept(Tok::Tilde);
    keyword = take();
  }
  // Anything but a name gives an empty view, which matches no keyword and ends in the error below.
  const std::string_view name = keyword.type == Tok::Ident ? token_text(keyword) : std::string_view();
  if (name == "if") return parse_template_if(scan, parts, open);
  if (name == "for") return parse_template_for(scan, parts, open);
  Closer closer = Closer::None;
  if (name == "else") closer = Closer::Else;
  if (name == "endif") closer = Closer::EndIf;
  if (name == "endfor") closer = Closer::EndFor;
  if (closer == Closer::None)
    return unexpected(keyword, "Invalid template directive",
                      "\"if\", \"else\", \"endif\", \"for\" or \"endfor\" after \"%{\"");
  NewlineMode mode(*this, true);
  HCL_TRY(close_template_sequence(open, "directive"));
  // Reports the offset of the "%{", so that an error about a misplaced closer points at the
  // directive itself.
  return Closed{closer, open};
}

std::optional<Parser::Closed> Parser::parse_template_if(TemplateScan& scan, std::vector<TemplatePart>& parts,
                                                        std::size_t open) {
  // Template bodies recurse through parse_template_parts without passing parse_expression, so each
  // directive counts its own level.
  NestingGuard nesting(*this);
  if (!nesting.ok()) return Failed{};
  std::optional<Expression> condition;
  {
    // Line breaks are skipped only inside the %{ }; the scope ends before the body is read.
    NewlineMode mode(*this, true);
    condition = HCL_TRY(parse_expression());
    HCL_TRY(close_template_sequence(open, "directive"));
  }
  TemplateIf node{std::move(*condition), {}, {}};
  Closed closed = HCL_TRY(parse_template_parts(scan, node.then_parts));
  // For %{ if a }x%{ else }y%{ endif } the first call fills then_parts and returns Else, the
  // second fills else_parts and returns EndIf. A second else is returned as Else again and refused
  // below.
  if (closed.closer == Closer::Else) closed = HCL_TRY(parse_template_parts(scan, node.else_parts));
  // When the template ends first the error points at the opening %{ if }; with a wrong closer it
  // points at that closer.
  if (closed.closer == Closer::End)
    return fail(open, "Unterminated template directive",
                "The %{ if } opened here has no matching %{ endif }.");
  if (closed.closer != Closer::EndIf)
    return fail(closed.at, "Unexpected template directive",
                "Expected %{ endif } to close the %{ if } opened at " + where(open) + ", but found " +
                    std::string(closer_name(static_cast<int>(closed.closer))) + ".");
  parts.push_back({std::move(node)});
  return Closed{Closer::None, pos_};
}

std::optional<Parser::Closed> Parser::parse_template_for(TemplateScan& scan, std::vector<TemplatePart>& parts,
                                                         std::size_t open) {
  NestingGuard nesting(*this);
  if (!nesting.ok()) return Failed{};
  const std::string intro = "Invalid template directive";
  // An optional, so that it can be filled inside the newline scope and used after it.
  std::optional<ForHead> head;
  {
    NewlineMode mode(*this, true);
    head = HCL_TRY(parse_for_head(intro, "for directive"));
    HCL_TRY(close_template_sequence(open, "directive"));
  }
  TemplateFor node{std::move(head->key_var), std::move(head->value_var), std::move(head->collection), {}};
  const Closed closed = HCL_TRY(parse_template_parts(scan, node.body));
  if (closed.closer == Closer::End)
    return fail(open, "Unterminated template directive",
                "The %{ for } opened here has no matching %{ endfor }.");
  // An else is refused here too, since only endfor can close a for.
  if (closed.closer != Closer::EndFor)
    return fail(closed.at, "Unexpected template directive",
                "Expected %{ endfor } to close the %{ for } opened at " + where(open) + ", but found " +
                    std::string(closer_name(static_cast<int>(closed.closer))) + ".");
  parts.push_back({std::move(node)});
  return Closed{Closer::None, pos_};
}

// An optional strip marker and the "}" that ends ${ ... } or %{ ... }.
Ok Parser::close_template_sequence(std::size_t open, std::string_view what) {
  // Runs under the caller's newline mode, so the "}" may be on a later line than the expression.
  accept(Tok::Tilde);
  const Token close = take();
  if (close.type == Tok::RBrace) return kOk;
  return unexpected(close, "Unterminated template " + std::string(what),
                    "\"}\" to close the " + std::string(what) + " opened at " + where(open));
}

// One escape sequence of a quoted string, at pos_.
Ok Parser::decode_escape(std::string& out) {
  // Kept because pos_ moves on while errors must point at the backslash.
  const std::size_t at = pos_;
  if (at + 1 >= text_.size())
    return fail(at, "Invalid escape sequence", "The text ends after a backslash in a quoted string.");
  const char c = text_[at + 1];
  pos_ += 2;
  switch (c) {
    case 'n': out += '\n'; return kOk;
    case 'r': out += '\r'; return kOk;
    case 't': out += '\t'; return kOk;
    case '"': out += '"'; return kOk;
    case '\\': out += '\\'; return kOk;
    case 'u':
    case 'U': {
      const std::size_t digits = c == 'u' ? 4 : 8;
      char32_t value = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        // Past the end of the text a zero character stands in. It is no hexadecimal digit, so a
        // truncated escape gets the same error as a malformed one.
        const char h = at + 2 + k < text_.size() ? text_[at + 2 + k] : '\0';
        const int v = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (v < 0)
          return fail(at, "Invalid escape sequence",
                      std::string("\"\\") + c + "\" must be followed by " + (c == 'u' ? "four" : "eight") +
                          " hexadecimal digits.");
        value = value * 16 + static_cast<char32_t>(v);
      }
      if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return fail(at, "Invalid escape sequence",
                    "\"" + std::string(text_.substr(at, 2 + digits)) +
                        "\" is not a Unicode character (it is a surrogate or lies above U+10FFFF).");
      append_utf8(out, value);
      pos_ += digits;
      return kOk;
    }
    default: {
      const Decoded next = decode_utf8(text_, at + 1);
      // Control characters are named rather than copied, as they would garble the message. Others
      // are shown whole, even when they take several bytes.
      const std::string shown = next.value < 0x20 || next.value == 0x7F
                                    ? "a backslash before " + code_point_name(next.value)
                                    : "\"\\" + std::string(text_.substr(at + 1, next.length)) + "\"";
      return fail(at, "Invalid escape sequence",
                  shown +
                      " is not an escape; the escapes are \\n, \\r, \\t, \\\", \\\\, \\uNNNN and "
                      "\\UNNNNNNNN.");
    }
  }
}

// A heredoc's closing line at pos_: blanks, the name, blanks, then the end
// of the line or of the text.
bool Parser::at_heredoc_close(const TemplateScan& scan) const {
  // Looks ahead with its own index and leaves pos_ alone. With the name EOF, "  EOF  " closes the
  // heredoc, while "EOF2" and "EOF)" are ordinary text.
  std::size_t p = pos_;
  while (p < text_.size() && is_blank(text_[p])) ++p;
  if (!starts_with(text_, p, scan.marker)) return false;
  p += scan.marker.size();
  while (p < text_.size() && is_blank(text_[p])) ++p;
  return p == text_.size() || newline_length(text_, p) > 0;
}

// Gives the heredoc's literal parts their final text: the indentation removed
// (`<<-` only) and `$${` / `%%{` decoded. Returns the indentation removed.
std::size_t Parser::finish_heredoc(TemplateScan& scan, std::vector<TemplatePart>& parts) {
  std::size_t indent = 0;
  if (scan.form == Template::Form::IndentedHeredoc) {
    // The maximum stands for "no line with content seen yet" and becomes 0 below if that remains
    // so.
    indent = std::numeric_limits<std::size_t>::max();
    for (std::size_t start : scan.line_starts) {
      std::size_t p = start;
      while (p < text_.size() && is_blank(text_[p])) ++p;
      // Lines holding only blanks are left out, or an empty line would force the result to 0. The
      // lines "    a", "" and "  b" give min(4, 2) = 2. A tab counts as one, like a space.
      if (p < text_.size() && newline_length(text_, p) == 0) indent = std::min(indent, p - start);
    }
    if (indent == std::numeric_limits<std::size_t>::max()) indent = 0;
  }
  // Counts literals across the whole recursion. The walk must visit parts in the order they were
  // parsed, then before else, or a literal would be paired with the wrong offset.
  std::size_t next_literal = 0;
  auto rewrite = [&](auto& self, std::vector<TemplatePart>& list) -> void {
    for (TemplatePart& part : list) {
      if (auto* literal = std::get_if<TemplateLiteral>(&part.value)) {
        const std::size_t begin = scan.literal_begins[next_literal++];
        // The indentation goes first, while the text still lines up with the source offsets;
        // decoding the doubled markers shortens it.
        literal->text = decode_doubled_markers(strip_indent(literal->text, begin, scan.line_starts, indent));
      } else if (auto* branch = std::get_if<TemplateIf>(&part.value)) {
        self(self, branch->then_parts);
        self(self, branch->else_parts);
      } else if (auto* loop = std::get_if<TemplateFor>(&part.value)) {
        self(self, loop->body);
      }
    }
    // Stripping can empty a literal, such as the two spaces before an indented %{ if } when the
    // indent is 2. Erasing waits until the loop is done, so the list does not change while it is
    // being walked.
    std::erase_if(list, [](const TemplatePart& part) {
      const auto* literal = std::get_if<TemplateLiteral>(&part.value);
      return literal != nullptr && literal->text.empty();
    });
  };
  rewrite(rewrite, parts);
  return indent;
}

}  // namespace qavo::hcl::detail
