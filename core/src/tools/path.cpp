/*
 * Turns a path argument into a resolved path and confines it to the workspace. Both resolvers
 * refuse a NUL, join the argument to the workspace, let opened_path follow the links, and only
 * then compare components, since a comparison before resolving would accept ".." and links leading
 * out. The read side tests the resolved path itself, the write side its parent directory.
 * planned_parent does no confining: it predicts a directory that the caller still has to check.
 */
#include "tools/path.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/base/c_text.hpp"
#include "platform/fs/resolve.hpp"
#include "platform/text/case.hpp"

namespace qavo::tools {

namespace fs = std::filesystem;

namespace {

// A trailing separator or "." names the same entry as the path without it;
// dropping them makes "dir/" and "dir/." name "dir" as a final component.
fs::path without_trailing_dots(const fs::path& p) {
  fs::path out = p;
  // The root has an empty filename and is its own parent, so without the has_relative_path test
  // "/" would loop forever.
  while (out.has_relative_path() && (out.filename().empty() || out.filename() == "."))
    out = out.parent_path();
  return out;
}

}  // namespace

fs::path in_workspace(const fs::path& workspace, std::string_view path) {
  if (path.starts_with('/') || workspace.empty()) return fs::path(path);
  std::string text;
  text.reserve(workspace.native().size() + 1 + path.size());
  text = workspace.native();
  // back() is valid because an empty workspace returned above; a workspace of "/" gets no second
  // slash.
  if (text.back() != '/') text += '/';
  text += path;
  return fs::path(std::move(text));
}

// Purely lexical: ".." is compared like any other name, so "/ws/../etc" counts as below "/ws".
// Pass resolved paths. An empty base matches everything.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto pi = path.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi) {
    if (bi->empty()) continue;  // trailing separator of base
    while (pi != path.end() && pi->empty()) ++pi;
    if (pi == path.end() || *pi != *bi) return false;
    ++pi;
  }
  return true;
}

bool is_git_metadata_name(std::string_view component) {
  return text::eq_ignore_ascii_case(component, ".git");
}

PathResult resolve_path(const fs::path& workspace, std::string_view path) {
  // The system would resolve the path only up to a NUL.
  if (has_nul(path))
    return std::unexpected(fmt::format("Failed to resolve path: {}", nul_refusal("path", path)));
  auto opened = qavo::fs::opened_path(in_workspace(workspace, path));
  if (!opened)
    return std::unexpected(fmt::format("Failed to resolve path: {}", IoError::text_of(opened.error())));
  if (!opened->exists())
    return std::unexpected(fmt::format("Failed to resolve path: {}", IoError::text_of(opened->missing)));
  if (!starts_with_components(opened->path, workspace))
    return std::unexpected(fmt::format("Path escapes workspace: {}", path));
  return std::move(opened->path);
}

std::expected<fs::path, WriteResolveFailure> resolve_write_target(const fs::path& workspace,
                                                                  std::string_view path) {
  const auto fail = [path](WriteResolveError kind, std::string text) {
    return std::unexpected(WriteResolveFailure{kind, std::move(text)});
  };
  const auto invalid = [&] {
    return fail(WriteResolveError::InvalidPath,
                fmt::format("Invalid path or parent directory doesn't exist: {}", path));
  };
  if (has_nul(path))
    return fail(WriteResolveError::Unresolvable,
                fmt::format("Failed to resolve parent: {}", nul_refusal("path", path)));

  const fs::path joined = without_trailing_dots(in_workspace(workspace, path));
  // "/" has no final component that could name a file.
  if (!joined.has_relative_path()) return invalid();
  const fs::path name = joined.filename();
  if (name.empty() || name == "..") return invalid();
  // Where the file will be: a link at its place is followed, also when it
  // dangles, and the directory it leads into is confined, so a link cannot
  // lead out.
  auto opened = qavo::fs::opened_path(joined);
  if (!opened)
    return fail(WriteResolveError::Unresolvable,
                fmt::format("Failed to resolve parent: {}", IoError::text_of(opened.error())));
  if (!opened->parent_exists) return invalid();
  // Testing the parent also refuses the workspace itself as a target: with workspace "/ws", the
  // path "." resolves to "/ws", whose parent "/" lies outside.
  if (!starts_with_components(opened->path.parent_path(), workspace))
    return fail(WriteResolveError::Escapes, fmt::format("Path escapes workspace: {}", path));
  return std::move(opened->path);
}

std::expected<std::optional<fs::path>, std::string> planned_parent(const fs::path& target) {
  std::vector<fs::path> parts;
  for (const fs::path& part : target)
    if (!part.empty() && part != ".") parts.push_back(part);
  // The root counts as a part, so "/f" has two and its parent is "/"; "/" or a bare "f" has none.
  if (parts.size() < 2) return std::nullopt;
  parts.pop_back();  // the file name

  std::size_t existing = parts.size();
  fs::path ancestor;
  // Drops parts from the end until the prefix exists. With only "/ws" present, "/ws/new/../../x/f"
  // stops at "/ws"; the loop below then steps through "/ws/new", "/ws" and "/" to "/x", which
  // exposes the escape.
  for (;; --existing) {
    ancestor.clear();
    for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
    std::error_code ec;
    if (existing == 0 || fs::exists(ancestor, ec)) break;
  }
  std::error_code ec;
  // No existing prefix is left only for a relative target, which then starts from the current
  // directory.
  fs::path dir = fs::canonical(existing == 0 ? fs::path(".") : ancestor, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve parent: {}", IoError::text_of(ec)));
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      // ".." at the root stays there.
      if (dir.has_relative_path()) dir = dir.parent_path();
    } else {
      dir /= parts[i];
    }
  }
  return dir;
}

PathResult resolve_path_for_write(const fs::path& workspace, std::string_view path) {
  auto target = resolve_write_target(workspace, path);
  if (!target) return std::unexpected(std::move(target.error().text));
  return std::move(*target);
}

}  // namespace qavo::tools
