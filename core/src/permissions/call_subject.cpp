#include "permissions/call_subject.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "permissions/risky_options.hpp"
#include "permissions/simple_command.hpp"
#include "platform/fs/resolve.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/text/case.hpp"
#include "platform/text/utf8.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::permissions {
namespace {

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

// `rel` (workspace-relative) below the directory `root`.
std::string under(std::string_view root, std::string_view rel) {
  if (rel == ".") return std::string(root);
  std::string out(root);
  if (!out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

// What a glob searches: its pattern below its "path" (the workspace when
// that is absent or empty), so that a search of "**" in "secret" meets a
// rule on "secret/**". An absolute pattern stands for itself.
std::string searched(std::string_view tool_name, const json::Value& args, const std::string& pattern) {
  if (!text::eq_ignore_ascii_case(tool_name, "glob")) return pattern;
  const std::string base = string_argument(args, "path");
  if (base.empty() || pattern.starts_with('/') || pattern.starts_with('\\')) return pattern;
  return base + "/" + pattern;
}

}  // namespace

namespace {

// Whether lexically_normal would give `path` back unchanged: no "\\", no
// empty component but a leading or trailing one, no "." or "..". Canonical
// paths (a workspace's roots, every call's) mostly are.
bool already_normal(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && start > 0) return false;  // "//" inside the path
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string lexically_normal(std::string_view path) {
  if (path.empty()) return {};
  if (already_normal(path)) return std::string(path);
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

std::optional<WorkspaceRoots> WorkspaceRoots::as_written(std::string_view dir) {
  std::string root = lexically_normal(dir);
  if (!root.starts_with('/')) return std::nullopt;
  if (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return WorkspaceRoots{std::move(root), {}};
}

std::optional<WorkspaceRoots> WorkspaceRoots::of(const std::filesystem::path& workspace) {
  if (workspace.empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(workspace, ec);
  return of(workspace, ec ? nullptr : &canonical);
}

std::optional<WorkspaceRoots> WorkspaceRoots::of(const std::filesystem::path& workspace,
                                                 const std::filesystem::path* canonical) {
  if (workspace.empty()) return std::nullopt;
  // The native texts: as_written drops the repeated "/" that the generic
  // forms would, and POSIX paths know no other separator.
  std::error_code ec;
  const std::filesystem::path absolute =
      workspace.is_absolute() ? std::filesystem::path() : std::filesystem::absolute(workspace, ec);
  auto given = as_written((workspace.is_absolute() || ec ? workspace : absolute).native());
  if (!canonical) return given;
  auto roots = as_written(canonical->native());
  if (roots && given && given->root != roots->root) roots->aliases.push_back(std::move(given->root));
  return roots;
}

namespace {

// The workspace-relative form of a normal absolute path, under any of the
// workspace's names.
std::optional<std::string> inside_workspace(std::string_view abs, const WorkspaceRoots& workspace) {
  std::optional<std::string> rel = inside(abs, workspace.root);
  for (const std::string& alias : workspace.aliases)
    if (!rel) rel = inside(abs, alias);
  return rel;
}

// The forms of a normal absolute path: inside the workspace, the relative
// form and the file under every name of the workspace, so that a rule
// written with either spelling meets it; outside, the path itself.
void push_forms(std::string abs, const WorkspaceRoots& workspace, std::vector<std::string>& forms) {
  const std::optional<std::string> rel = inside_workspace(abs, workspace);
  if (!rel) {
    forms.push_back(std::move(abs));
    return;
  }
  forms.push_back(*rel);
  forms.push_back(under(workspace.root, *rel));
  for (const std::string& alias : workspace.aliases) forms.push_back(under(alias, *rel));
}

}  // namespace

std::optional<std::string> opened_path(std::string_view path, bool pattern) {
  std::string current(path);
  std::string tail;  // a pattern's part from its first wildcard on
  if (pattern) {
    for (std::size_t start = 0; start < current.size();) {
      const std::size_t end = std::min(current.find('/', start), current.size());
      if (has_wildcard(std::string_view(current).substr(start, end - start))) {
        tail = current.substr(start);
        current.resize(start);
        break;
      }
      start = end + 1;
    }
  }
  const auto with_tail = [&](std::string dir) {
    if (tail.empty()) return dir;
    if (!dir.ends_with('/')) dir += '/';
    return dir + tail;
  };
  auto opened = qavo::fs::opened_path(std::filesystem::path(current));
  if (!opened) return std::nullopt;
  return with_tail(opened->path.native());
}

std::vector<std::string> opened_forms(std::string_view path, const WorkspaceRoots& workspace, bool pattern) {
  if (path.empty()) return {};
  // Joined as text, as the tools join it, ".." unresolved: after a link it
  // leads from the link's target.
  const std::string joined =
      path.starts_with('/') ? std::string(path) : workspace.root + "/" + std::string(path);
  const std::optional<std::string> opened = opened_path(joined, pattern);
  if (!opened) return {};
  std::string lexical = lexically_normal(joined);
  if (lexical.size() > 1 && lexical.ends_with('/')) lexical.pop_back();
  if (*opened == lexical) return {};
  std::vector<std::string> forms;
  push_forms(*opened, workspace, forms);
  return forms;
}

std::vector<std::string> path_forms(std::string_view path, const WorkspaceRoots* workspace) {
  if (path.empty()) return {std::string()};
  const std::string given = lexically_normal(path);
  if (!workspace) return {given};
  const bool absolute = given.front() == '/';
  std::string abs = absolute ? given : lexically_normal(workspace->root + "/" + std::string(path));
  std::vector<std::string> forms;
  if (!absolute && !inside_workspace(abs, *workspace)) forms.push_back(given);
  push_forms(std::move(abs), *workspace, forms);
  return forms;
}

CallSubject CallSubject::of(std::string_view tool_name, const json::Value& args,
                            const WorkspaceRoots* workspace) {
  CallSubject subject;
  subject.tool_name = tool_name;
  using protocol::PermissionKey;
  const protocol::ToolFacts facts = protocol::tool_facts(tool_name, protocol::NameMatch::IgnoringAsciiCase);
  switch (facts.permission_key) {
    case PermissionKey::Command: {
      subject.key_text = string_argument(args, facts.permission_argument);
      subject.shell_command = true;
      subject.commands = invoked_commands(subject.key_text, subject.unread, &subject.redirected);
      // Only a simple command is read again, as the one command it is.
      if (is_simple_command(subject.key_text)) {
        std::vector<ShellCommand> line = shell_commands(subject.key_text);
        if (line.size() == 1) {
          subject.risky = has_risky_option(line.front());
          subject.simple = std::move(line.front());
        }
      }
      break;
    }
    case PermissionKey::Path: {
      subject.key_text = string_argument(args, facts.permission_argument);
      const std::string path = searched(tool_name, args, subject.key_text);
      subject.normalised = path_forms(path, workspace);
      const bool pattern = text::eq_ignore_ascii_case(tool_name, "glob");
      if (workspace) subject.resolved = opened_forms(path, *workspace, pattern);
      break;
    }
    case PermissionKey::GrepPatternAndPath: {
      const std::string pattern = string_argument(args, "pattern") + " ";
      const std::string path = string_argument(args, facts.permission_argument);
      subject.key_text = pattern + path;
      subject.pattern_part = pattern.size();
      for (std::string& form : path_forms(path, workspace)) subject.normalised.push_back(pattern + form);
      if (workspace)
        for (std::string& form : opened_forms(path, *workspace, false))
          subject.resolved.push_back(pattern + form);
      break;
    }
    case PermissionKey::WholeArguments: subject.key_text = json::dump(args); break;
  }
  return subject;
}

}  // namespace qavo::permissions
