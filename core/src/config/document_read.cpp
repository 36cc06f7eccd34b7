#include "config/document_read.hpp"

namespace qavo::config {
namespace {

bool is_plain_key(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return false;
  }
  return true;
}

std::string member_path(const std::string& parent, const std::string& key) {
  if (!is_plain_key(key)) return parent + "[" + json::quote(key) + "]";
  return parent.empty() ? key : parent + "." + key;
}

// Mirrors the layout of json::pretty: a non-empty container takes its
// opening line (already counted by the caller), one or more lines per
// member or element, and a closing line; anything else takes one line.
void walk(const json::Value& v, const std::string& path, std::vector<std::string>& lines) {
  if (v.is_object() && !v.empty()) {
    for (const auto& [key, value] : v.items()) {
      const std::string p = member_path(path, key);
      lines.push_back(p);
      walk(value, p, lines);
    }
    lines.push_back(path);
  } else if (v.is_array() && !v.empty()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string p = path + "[" + std::to_string(i) + "]";
      lines.push_back(p);
      walk(v[i], p, lines);
    }
    lines.push_back(path);
  }
}

}  // namespace

std::vector<std::string> pretty_line_paths(const json::Value& doc) {
  std::vector<std::string> lines = {""};
  walk(doc, "", lines);
  return lines;
}

std::string located_message(const json::Error& e, const std::vector<std::string>& paths) {
  if (!e.has_position()) return e.message();
  const auto line = static_cast<std::size_t>(e.line());
  if (line == 0 || line > paths.size() || paths[line - 1].empty()) return e.message();
  return e.message() + " at " + paths[line - 1];
}

}  // namespace qavo::config
