#include "permissions/call_subject.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace qavo::permissions {
namespace {

enum class KeyKind { Command, Path, GrepPatternAndPath, WholeArguments };

// The argument that characterises a tool, by its name in lower case.
struct KeyOf {
  KeyKind kind;
  std::string_view argument;
};

KeyOf key_of(std::string_view tool_name) {
  std::string lower(tool_name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (lower == "bash") return {KeyKind::Command, "command"};
  if (lower == "read" || lower == "edit" || lower == "write" || lower == "patch")
    return {KeyKind::Path, "file_path"};
  if (lower == "glob") return {KeyKind::Path, "pattern"};
  if (lower == "ls") return {KeyKind::Path, "path"};
  if (lower == "grep") return {KeyKind::GrepPatternAndPath, "path"};
  return {KeyKind::WholeArguments, {}};
}

std::string repaired(std::string text) {
  return text::is_valid_utf8(text) ? std::move(text) : text::to_utf8_lossy(text);
}

std::string string_argument(const json::Value& args, std::string_view key) {
  return repaired(json::get_string(args, key).value_or(""));
}

// The workspace-relative form of a normal absolute path, when it lies inside.
std::optional<std::string> inside(std::string_view abs, std::string_view workspace) {
  if (workspace == "/") return abs == "/" ? std::string(".") : std::string(abs.substr(1));
  if (!abs.starts_with(workspace)) return std::nullopt;
  const std::string_view rest = abs.substr(workspace.size());
  if (rest.empty() || rest == "/") return std::string(".");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest.substr(1));
}

// The normalised forms of one path argument (see CallSubject::normalised).
std::vector<std::string> path_forms(std::string_view path, const std::optional<std::string>& workspace) {
  if (path.empty()) return {std::string()};
  const std::string given = lexically_normal(path);
  if (!workspace) return {given};
  const bool absolute = given.front() == '/';
  std::string abs = absolute ? given : lexically_normal(*workspace + "/" + std::string(path));
  std::vector<std::string> forms;
  if (auto rel = inside(abs, *workspace))
    forms.push_back(std::move(*rel));
  else if (!absolute)
    forms.push_back(given);
  forms.push_back(std::move(abs));
  return forms;
}

}  // namespace

std::string lexically_normal(std::string_view path) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/' || path.front() == '\\';
  std::vector<std::string_view> parts;
  bool directory = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) {
      directory = true;
      continue;
    }
    directory = part == "." || part == "..";
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != ".." && !has_wildcard(parts.back()))
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (directory) out += '/';
  return out;
}

bool chains_after(std::string_view s, std::size_t from) {
  enum class Quote { None, Single, Double } quote = Quote::None;
  bool after_redirect = false;  // the byte before was an unquoted, unescaped "<" or ">"
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const bool redirect_before = std::exchange(after_redirect, false);
    std::size_t op = 0;  // length of a separator found at i
    switch (quote) {
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        continue;
      case Quote::Double:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quote = Quote::None;
        } else if (c == '`') {
          op = 1;
        } else if (c == '$' && next == '(') {
          op = 2;
        }
        break;
      case Quote::None:
        if (c == '\\') {
          ++i;
        } else if (c == '\'') {
          quote = Quote::Single;
        } else if (c == '"') {
          quote = Quote::Double;
        } else if (c == ';' || c == '\n' || c == '`') {
          op = 1;
        } else if (c == '|') {
          op = next == '|' ? 2 : 1;
        } else if (c == '&') {
          if (!redirect_before && next != '>') op = next == '&' ? 2 : 1;
        } else if ((c == '$' || c == '<' || c == '>') && next == '(') {
          op = 2;
        } else if (c == '<' || c == '>') {
          after_redirect = true;
        }
        break;
    }
    if (op == 0) continue;
    if (i >= from) return true;
    i += op - 1;
  }
  return quote != Quote::None;
}

CallSubject CallSubject::of(std::string_view tool_name, const json::Value& args,
                            const std::optional<std::string>& workspace) {
  CallSubject subject;
  subject.tool_name = tool_name;
  const KeyOf key = key_of(tool_name);
  switch (key.kind) {
    case KeyKind::Command:
      subject.key_text = string_argument(args, key.argument);
      subject.shell_command = true;
      break;
    case KeyKind::Path:
      subject.key_text = string_argument(args, key.argument);
      subject.normalised = path_forms(subject.key_text, workspace);
      break;
    case KeyKind::GrepPatternAndPath: {
      const std::string pattern = string_argument(args, "pattern") + " ";
      const std::string path = string_argument(args, key.argument);
      subject.key_text = pattern + path;
      for (std::string& form : path_forms(path, workspace)) subject.normalised.push_back(pattern + form);
      break;
    }
    case KeyKind::WholeArguments: subject.key_text = json::dump(args); break;
  }
  return subject;
}

}  // namespace qavo::permissions
