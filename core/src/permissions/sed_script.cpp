// The scripts read (GNU sed's, as far as running and writing go):
//
//   script   := (blank | ";" | line feed)* (command (blank | ";" | line feed)*)*
//   command  := [address ["," address]] blank* ("!" blank*)* verb
//   address  := number ["~" number] | "$" | "/" regex "/" [I M]* | "\" c regex c [I M]* | "+" number | "~"
//   number verb     := "{" | "}" | "#" text | ":" label | [aic] text | [btT] label | [rR] file
//             | "s" c regex c replacement c flags | "y" c from c to c
//             | [lLqQ] [number] | [=dDgGhHnNpPxzF] | "v" label
//
// where text, label and file run to the line's end ("\" carries text on),
// labels also to a ";", and flags are [gpiImM0-9]. The verbs e, w and W and
// the flags e and w run or write; so does anything else this cannot read.
#include "permissions/sed_script.hpp"

#include <cstddef>

namespace qavo::permissions {
namespace {

class Script {
 public:
  explicit Script(std::string_view s) : s_(s) {}

  bool runs_or_writes() {
    for (;;) {
      skip(" \t\n;");
      if (done()) return false;
      if (!address()) return true;
      skip(" \t");
      if (peek() == ',') {
        ++i_;
        skip(" \t");
        if (!address()) return true;
      }
      skip(" \t");
      while (peek() == '!') {
        ++i_;
        skip(" \t");
      }
      if (done() || !verb()) return true;
    }
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  void skip(std::string_view chars) {
    while (!done() && chars.find(s_[i_]) != std::string_view::npos) ++i_;
  }
  void digits() {
    while (peek() >= '0' && peek() <= '9') ++i_;
  }
  void to_line_end() {
    while (!done() && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
  }
  void label() {
    while (!done() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
  }
  // Past the text up to the delimiter `d` (a "\" escapes the next
  // character); false when the delimiter never comes.
  bool delimited(char d) {
    for (; !done(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
        continue;
      }
      if (s_[i_] == d) {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool regex_address(char d) {
    if (!delimited(d)) return false;
    skip("IM");
    return true;
  }

  // An address, or none; false when one begins and cannot be read.
  bool address() {
    const char c = peek();
    if (c >= '0' && c <= '9') {
      digits();
      if (peek() == '~') {
        ++i_;
        digits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '+' || c == '~') {
      ++i_;
      digits();
      return true;
    }
    if (c == '/') {
      ++i_;
      return regex_address('/');
    }
    if (c == '\\') {
      if (i_ + 1 >= s_.size()) return false;
      const char d = s_[i_ + 1];
      i_ += 2;
      return regex_address(d);
    }
    return true;
  }

  bool verb() {
    const char c = s_[i_++];
    switch (c) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F': return true;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip(" \t");
        digits();
        return true;
      case '#':
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R': to_line_end(); return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v': label(); return true;
      case 's': return substitution();
      case 'y': {
        if (done()) return false;
        const char d = s_[i_++];
        return d != '\n' && d != '\\' && delimited(d) && delimited(d);
      }
      default: return false;  // e, w, W, and what sed would refuse
    }
  }

  bool substitution() {
    if (done()) return false;
    const char d = s_[i_++];
    if (d == '\n' || d == '\\' || !delimited(d) || !delimited(d)) return false;
    for (; !done(); ++i_) {
      const char f = s_[i_];
      if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' || (f >= '0' && f <= '9'))
        continue;
      return f == ' ' || f == '\t' || f == '\n' || f == ';' || f == '}' || f == '#';
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool sed_script_runs_or_writes(std::string_view script) { return Script(script).runs_or_writes(); }

}  // namespace qavo::permissions
