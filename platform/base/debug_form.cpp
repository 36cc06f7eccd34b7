/*
 * Builds the debug texts by appending to one string. Shown texts and map keys pass through
 * debug_quote; secrets are replaced by kRedacted without being read.
 */
#include "platform/base/debug_form.hpp"

#include <cstdio>

namespace qavo {

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : "None";
}

std::string debug_secret(const std::optional<std::string>& s) {
  return s ? "Some(" + std::string(kRedacted) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Even an empty item adds two quotes, so a size above 1 means a separator is due.
  for (const auto& s : items) out += (out.size() > 1 ? ", " : "") + debug_quote(s);
  return out + "]";
}

std::string debug_masked_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& entry : m)
    out += (out.size() > 1 ? ", " : "") + debug_quote(entry.first) + ": " + std::string(kRedacted);
  return out + "}";
}

}  // namespace qavo
