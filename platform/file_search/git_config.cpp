#include "platform/file_search/git_config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/text/case.hpp"

namespace qavo::file_search {

// Only as much of git's configuration syntax as finding one key needs:
//   file    := (section | entry | comment | blank)*
//   section := '[' name ('"' subsection '"')? ']'     names compare without case
//   entry   := key ('=' value)?                        keys compare without case
//   value   := (quoted | escape | char)* up to an unquoted '#' or ';'
// Continuation lines and include directives are not followed.

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A value with its quotes and escapes removed and its comment cut off.
std::string unquote(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t kept = 0;  // length of `out` up to its last character that is not unquoted space
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      kept = out.size();
      continue;
    }
    out.push_back(c);
    if (quoted || (c != ' ' && c != '\t')) kept = out.size();
  }
  out.resize(kept);
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool env_true(const char* name) {
  const std::string v = text::to_lower(env(name));
  return !v.empty() && v != "0" && v != "false" && v != "no" && v != "off";
}

}  // namespace

std::optional<std::string> config_excludes_file(std::string_view text, std::string_view home) {
  std::optional<std::string> found;
  bool in_core = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = trim(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view header = trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      // "[core]" only: "[core "x"]" and "[core.x]" are other sections.
      in_core = text::eq_ignore_ascii_case(header, "core");
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (!text::eq_ignore_ascii_case(trim(line.substr(0, eq)), "excludesfile")) continue;
    if (eq == std::string_view::npos) continue;  // a bare key is boolean true, not a path
    std::string value = unquote(trim(line.substr(eq + 1)));
    if (value.starts_with("~/")) value = std::string(home) + value.substr(1);
    found = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
  }
  return found;
}

std::optional<std::string> global_git_ignore_path() {
  const std::string home = env("HOME");
  const std::string xdg = env("XDG_CONFIG_HOME");
  std::vector<std::string> files;
  if (!env_true("GIT_CONFIG_NOSYSTEM")) files.push_back("/etc/gitconfig");
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.push_back(global);
  } else {
    if (!xdg.empty()) {
      files.push_back(xdg + "/git/config");
    } else if (!home.empty()) {
      files.push_back(home + "/.config/git/config");
    }
    if (!home.empty()) files.push_back(home + "/.gitconfig");
  }
  std::optional<std::string> path;
  for (const std::string& file : files) {
    if (auto text = read_file(file))
      if (auto value = config_excludes_file(*text, home)) path = std::move(value);
  }
  if (path) return path;
  if (!xdg.empty()) return xdg + "/git/ignore";
  if (!home.empty()) return home + "/.config/git/ignore";
  return std::nullopt;
}

}  // namespace qavo::file_search
