// The lines read, as far as they matter here (bash's grammar is larger;
// this reader never fails and keeps what it cannot place as word text):
//
//   line        := command (separator command)*
//   separator   := ";" | "&" | "|" | "(" | ")" | line feed    (&&, ||, |&, ;; and groups too)
//   command     := (word | redirection)*
//   redirection := [digits | "{" name "}"] operator word      (the target is no word)
//   operator    := "<" | ">" | ">>" | ">|" | "<>" | "<&" | ">&" | "&>" | "&>>" | "<<" | "<<-" | "<<<"
//   word        := piece+                                     ("#" first: a comment to the line's end)
//   piece       := plain | "\" any | "'" .* "'" | "$'" ansi-c "'" | ["$"] '"' inner '"'
//                | "$(" line ")" | "`" line "`" | "$((" .* "))" | "${" .* "}" | ("<" | ">") "(" line ")"
//
// A "\" before a line feed joins the lines. Substitutions are read as lines
// of their own (their commands are listed too) and stay in the word as
// written; arithmetic, parameters and a here-document's body with an
// unquoted delimiter are searched for substitutions only.
#include "permissions/shell_commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace qavo::permissions {
namespace {

// Substitutions nested deeper than this are not read (the caller is told):
// no line a person writes comes near it, and a line built to nest without
// end must not recurse without end.
constexpr int kMaxDepth = 32;

bool name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
// After a "$": a parameter's name, number or special character.
bool parameter_start(char c) {
  return name_char(c) || std::string_view("@*#?-$!").find(c) != std::string_view::npos;
}

constexpr std::array<std::string_view, 22> kReservedWords = {
    "!",    "[[", "]]",  "{",        "}",  "case", "coproc", "do",   "done", "elif",  "else",
    "esac", "fi", "for", "function", "if", "in",   "select", "then", "time", "until", "while"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The index after a quoted or escaped stretch that starts at `i`, for the
// scans that only look for where something ends.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
  const char q = s[i];
  if (q == '\\') return std::min(i + 2, s.size());
  for (++i; i < s.size(); ++i) {
    if (s[i] == q) return i + 1;
    if (s[i] == '\\' && q != '\'') ++i;
  }
  return s.size();
}

// Where the bracket opened just before `from` closes (`open`/`close` nest),
// or the end of the text when it never does.
std::size_t find_close(std::string_view s, std::size_t from, char open, char close) {
  int depth = 1;
  for (std::size_t i = from; i < s.size();) {
    const char c = s[i];
    if (c == '\\' || c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(s, i);
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i;
    ++i;
  }
  return s.size();
}

class Reader {
 public:
  Reader(std::string_view s, int depth, std::vector<ShellCommand>& out, bool& too_deep)
      : s_(s), depth_(depth), out_(out), too_deep_(too_deep) {}

  void line() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (c == ' ' || c == '\t') {
        end_word();
        ++i_;
      } else if (c == '\n') {
        end_command();
        ++i_;
        here_document_bodies();
      } else if (c == ';' || c == '|' || c == '(' || c == ')' || (c == '&' && next != '>')) {
        end_command();
        ++i_;
      } else if ((c == '<' || c == '>') && next == '(') {
        process_substitution();
      } else if (c == '<' || c == '>' || c == '&') {
        redirection();
      } else if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        piece();
      }
    }
    end_command();
  }

  // The substitutions in a text that is neither a line nor a word.
  void substitutions() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
      } else if (c == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
        dollar();
      } else if (c == '`') {
        backquote();
      } else {
        ++i_;
      }
    }
  }

 private:
  struct HereDocument {
    std::string delimiter;
    bool strip_tabs = false;
    bool expands = false;  // unquoted delimiter: the body's substitutions run
  };

  void start_word() {
    if (in_word_) return;
    in_word_ = true;
    word_start_ = i_;
  }

  void end_word() {
    if (!in_word_) return;
    in_word_ = false;
    word_.raw = std::string(s_.substr(word_start_, i_ - word_start_));
    // "{a,b}" and "{1..3}" make several words; "HEAD@{1}" stays one.
    if (brace_) {
      const std::string_view after = std::string_view(word_.raw).substr(word_.raw.find('{'));
      word_.expands |=
          after.find('}') != std::string_view::npos &&
          (after.find(',') != std::string_view::npos || after.find("..") != std::string_view::npos);
    }
    brace_ = false;
    if (here_target_) {
      here_target_->delimiter = word_.text;
      here_target_->expands = word_.raw.find_first_of("'\"\\") == std::string::npos;
      here_documents_.push_back(std::move(*here_target_));
      here_target_.reset();
    } else if (drop_word_) {
      command_.targets.push_back(std::move(word_.text));
    }
    if (!drop_word_) command_.words.push_back(std::move(word_));
    drop_word_ = false;
    word_ = ShellWord();
  }

  void end_command() {
    end_word();
    drop_word_ = false;
    here_target_.reset();
    if (!command_.words.empty() || !command_.targets.empty()) out_.push_back(std::move(command_));
    command_ = ShellCommand();
  }

  // A substitution's text read as a line of its own.
  void sub_line(std::string_view text) {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return;
    }
    Reader(text, depth_ + 1, out_, too_deep_).line();
  }
  void sub_substitutions(std::string_view text) {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return;
    }
    Reader(text, depth_ + 1, out_, too_deep_).substitutions();
  }

  void piece() {
    const char c = s_[i_];
    if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {  // joins the lines, starts no word
      i_ += 2;
      return;
    }
    start_word();
    switch (c) {
      case '\\': backslash(); return;
      case '\'': single_quoted(); return;
      case '"':
        ++i_;
        double_quoted();
        return;
      case '$': dollar(); return;
      case '`': backquote(); return;
      case '*':
      case '?':
      case '[': word_.expands = true; break;
      case '{': brace_ = true; break;
      default: break;
    }
    word_.text += c;
    ++i_;
  }

  void backslash() {
    if (i_ + 1 >= s_.size()) {  // a final "\" is itself
      word_.text += '\\';
      ++i_;
      return;
    }
    if (s_[i_ + 1] != '\n') word_.text += s_[i_ + 1];
    i_ += 2;
  }

  void single_quoted() {
    const std::size_t close = std::min(s_.find('\'', i_ + 1), s_.size());
    word_.text.append(s_.substr(i_ + 1, close - i_ - 1));
    i_ = std::min(close + 1, s_.size());
  }

  // After the opening quote, up to and past the closing one.
  void double_quoted() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size() &&
          std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
        if (s_[i_ + 1] != '\n') word_.text += s_[i_ + 1];
        i_ += 2;
      } else if (c == '$' && i_ + 1 < s_.size() && (s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
        dollar();
      } else if (c == '`') {
        backquote();
      } else {
        if (c == '$' && i_ + 1 < s_.size() && parameter_start(s_[i_ + 1])) word_.substitutes = true;
        word_.text += c;
        ++i_;
      }
    }
  }

  // At a "$": a substitution, arithmetic, a parameter, a quote of its own,
  // or a "$" taken as it is.
  void dollar() {
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (next == '\'') {
      i_ += 2;
      ansi_c_quoted();
      return;
    }
    if (next == '"') {
      i_ += 2;
      double_quoted();
      return;
    }
    if (next != '(' && next != '{') {
      if (parameter_start(next)) word_.substitutes = true;
      word_.text += '$';
      ++i_;
      return;
    }
    word_.substitutes = true;
    const char close = next == '(' ? ')' : '}';
    const std::size_t start = i_;
    const std::size_t end = find_close(s_, i_ + 2, next, close);
    const std::string_view inside = s_.substr(i_ + 2, end - i_ - 2);
    if (next == '(' && !inside.starts_with('('))
      sub_line(inside);
    else
      sub_substitutions(inside);  // $((...)) and ${...}
    i_ = std::min(end + 1, s_.size());
    word_.text.append(s_.substr(start, i_ - start));
  }

  void backquote() {
    word_.substitutes = true;
    const std::size_t start = i_;
    std::string inside;
    for (++i_; i_ < s_.size() && s_[i_] != '`'; ++i_) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() &&
          std::string_view("$`\\").find(s_[i_ + 1]) != std::string_view::npos)
        ++i_;
      inside += s_[i_];
    }
    i_ = std::min(i_ + 1, s_.size());
    sub_line(inside);
    word_.text.append(s_.substr(start, i_ - start));
  }

  void process_substitution() {
    start_word();
    word_.substitutes = true;
    const std::size_t start = i_;
    const std::size_t end = find_close(s_, i_ + 2, '(', ')');
    sub_line(s_.substr(i_ + 2, end - i_ - 2));
    i_ = std::min(end + 1, s_.size());
    word_.text.append(s_.substr(start, i_ - start));
  }

  // $'...': the escapes decoded as bash decodes them.
  void ansi_c_quoted() {
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        word_.text += s_[i_++];
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      constexpr std::string_view kFrom = "abeEfnrtv\\'\"?";
      constexpr std::string_view kTo = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
      if (const auto at = kFrom.find(e); at != std::string_view::npos) {
        word_.text += kTo[at];
      } else if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
          value = value * 8 + (s_[i_++] - '0');
        word_.text += static_cast<char>(value);
      } else if (e == 'x' || e == 'u' || e == 'U') {
        const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t value = 0;
        int n = 0;
        for (; n < digits && i_ < s_.size() && hex_value(s_[i_]) >= 0; ++n)
          value = value * 16 + hex_value(s_[i_++]);
        if (n == 0) {
          word_.text += '\\';
          word_.text += e;
        } else if (e == 'x') {
          word_.text += static_cast<char>(value);
        } else {
          append_utf8(word_.text, value);
        }
      } else if (e == 'c' && i_ < s_.size()) {
        word_.text += static_cast<char>(s_[i_++] & 0x1F);
      } else {
        word_.text += '\\';
        word_.text += e;
      }
    }
    i_ = std::min(i_ + 1, s_.size());
  }

  void redirection() {
    // A number or {name} right before the operator names a descriptor.
    if (in_word_) {
      const std::string_view so_far = s_.substr(word_start_, i_ - word_start_);
      const bool descriptor = std::ranges::all_of(so_far, [](char c) { return c >= '0' && c <= '9'; }) ||
                              (so_far.size() > 2 && so_far.front() == '{' && so_far.back() == '}' &&
                               std::ranges::all_of(so_far.substr(1, so_far.size() - 2), name_char));
      if (descriptor) {
        in_word_ = false;
        brace_ = false;
        word_ = ShellWord();
      } else {
        end_word();
      }
    }
    const std::string_view rest = s_.substr(i_);
    std::size_t length = 1;
    for (std::string_view op : {"<<<", "<<-", "&>>", "<<", "<>", "<&", ">>", ">|", ">&", "&>"})
      if (rest.starts_with(op)) {
        length = op.size();
        if (op == "<<" || op == "<<-")
          here_target_ = HereDocument{.delimiter = {}, .strip_tabs = op == "<<-", .expands = false};
        break;
      }
    i_ += length;
    drop_word_ = true;
  }

  // After a line feed: the bodies of the here-documents its line opened.
  void here_document_bodies() {
    for (const HereDocument& doc : here_documents_) {
      while (i_ < s_.size()) {
        const std::size_t end = std::min(s_.find('\n', i_), s_.size());
        std::string_view body_line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        if (doc.strip_tabs)
          body_line.remove_prefix(std::min(body_line.find_first_not_of('\t'), body_line.size()));
        if (body_line == doc.delimiter) break;
        if (doc.expands) sub_substitutions(body_line);
      }
    }
    here_documents_.clear();
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_;
  std::vector<ShellCommand>& out_;
  bool& too_deep_;
  ShellCommand command_;
  ShellWord word_;
  bool in_word_ = false;
  bool brace_ = false;  // the word holds an unquoted "{"
  std::size_t word_start_ = 0;
  bool drop_word_ = false;                   // the word being read is a redirection's target
  std::optional<HereDocument> here_target_;  // ... and the delimiter of this here-document
  std::vector<HereDocument> here_documents_;
};

}  // namespace

std::vector<ShellCommand> shell_commands(std::string_view line, bool* too_deep) {
  std::vector<ShellCommand> out;
  bool deep = false;
  Reader(line, 0, out, deep).line();
  if (too_deep) *too_deep = deep;
  return out;
}

bool is_assignment_word(std::string_view raw) {
  if (raw.empty() || !name_start(raw.front())) return false;
  const auto end = std::ranges::find_if_not(raw, name_char);
  const std::string_view rest(end, raw.end());
  return rest.starts_with('=') || rest.starts_with("+=") || rest.starts_with('[');
}

bool is_reserved_word(std::string_view raw) {
  return std::ranges::find(kReservedWords, raw) != kReservedWords.end();
}

}  // namespace qavo::permissions
