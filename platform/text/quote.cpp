/*
 * Decodes the text one character at a time and appends each as a short escape, a numeric escape or
 * its own source bytes, in that order of preference.
 */
#include "platform/text/quote.hpp"

#include <fmt/format.h>

#include "platform/text/chars.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::text {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (CodePoint c : code_points(text)) {
    switch (c.value) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_grapheme_extend(c.value) || !is_printable(c.value)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c.value));
    } else if (c.valid) {
      out.append(text.substr(c.offset, c.length));
    } else {
      // Copying the source bytes here would make the result ill-formed UTF-8.
      append_utf8(out, kReplacementChar);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qavo::text
