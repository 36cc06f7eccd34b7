#pragma once
// Where opening a path leads: the one resolution of links that the file
// tools, the permission rules and the hooks' path patterns share, so that
// each judges the file the tool will open, not a spelling of it.
#include <expected>
#include <filesystem>
#include <system_error>

namespace qavo::fs {

struct OpenedPath {
  // Absolute and lexically normal, without links in its existing part.
  std::filesystem::path path;
  // Why `path` does not name an existing entry (ENOENT, ENOTDIR, ...);
  // empty when it does.
  std::error_code missing;
  bool parent_exists = false;  // the directory `path` lies in exists

  bool exists() const { return !missing; }
};

// The entry that opening the absolute path `path` reaches: every link
// followed (at most 40, as the kernel follows in one lookup) and ".."
// taken after the link before it; for an entry that does not exist, its
// deepest existing ancestor resolved and the rest appended lexically, and a
// link in its place followed though it dangles. A trailing "/" names the
// entry without it. Fails with the system's error when that cannot be told
// (a loop of links: ELOOP; a directory that cannot be searched: EACCES).
// Blocking.
std::expected<OpenedPath, std::error_code> opened_path(const std::filesystem::path& path);

}  // namespace qavo::fs
