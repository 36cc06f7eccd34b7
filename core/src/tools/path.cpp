#include "tools/path.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/base/c_text.hpp"
#include "platform/text/case.hpp"

namespace qavo::tools {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

fs::path join(const fs::path& workspace, const fs::path& path) {
  return path.is_absolute() ? path : workspace / path;
}

// A trailing separator or "." names the same entry as the path without it;
// dropping them makes "dir/" and "dir/." name "dir" as a final component.
fs::path without_trailing_dots(const fs::path& p) {
  fs::path out = p;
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
  if (text.back() != '/') text += '/';
  text += path;
  return fs::path(std::move(text));
}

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
  std::error_code ec;
  fs::path canonical = fs::canonical(in_workspace(workspace, path), ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve path: {}", IoError::text_of(ec)));
  if (!starts_with_components(canonical, workspace))
    return std::unexpected(fmt::format("Path escapes workspace: {}", path));
  return canonical;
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

  fs::path joined = in_workspace(workspace, path);
  // Each round confines the parent of `joined`; when the final component is
  // a link, the next round confines its target, so a link cannot lead out.
  for (int links = 0;; ++links) {
    joined = without_trailing_dots(joined);
    if (!joined.has_relative_path()) return invalid();
    const fs::path parent = joined.parent_path();
    std::error_code ec;
    if (!fs::exists(parent, ec)) return invalid();
    fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec)
      return fail(WriteResolveError::Unresolvable,
                  fmt::format("Failed to resolve parent: {}", IoError::text_of(ec)));
    if (!starts_with_components(canonical_parent, workspace))
      return fail(WriteResolveError::Escapes, fmt::format("Path escapes workspace: {}", path));
    const fs::path name = joined.filename();
    if (name.empty() || name == "..") return invalid();

    fs::path target = canonical_parent / name;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    if (links == kMaxLinks)
      return fail(WriteResolveError::Unresolvable,
                  fmt::format("Failed to resolve parent: {}", IoError::from_errno(ELOOP).to_string()));
    const fs::path link_target = fs::read_symlink(target, ec);
    if (ec)
      return fail(WriteResolveError::Unresolvable,
                  fmt::format("Failed to resolve parent: {}", IoError::text_of(ec)));
    joined = join(canonical_parent, link_target);
  }
}

std::expected<std::optional<fs::path>, std::string> planned_parent(const fs::path& target) {
  std::vector<fs::path> parts;
  for (const fs::path& part : target)
    if (!part.empty() && part != ".") parts.push_back(part);
  if (parts.size() < 2) return std::nullopt;
  parts.pop_back();  // the file name

  std::size_t existing = parts.size();
  fs::path ancestor;
  for (;; --existing) {
    ancestor.clear();
    for (std::size_t i = 0; i < existing; ++i) ancestor /= parts[i];
    std::error_code ec;
    if (existing == 0 || fs::exists(ancestor, ec)) break;
  }
  std::error_code ec;
  fs::path dir = fs::canonical(existing == 0 ? fs::path(".") : ancestor, ec);
  if (ec) return std::unexpected(fmt::format("Failed to resolve parent: {}", IoError::text_of(ec)));
  for (std::size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") {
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
