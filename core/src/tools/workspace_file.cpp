// File access below the workspace without following links: the walk starts
// at the workspace directory (trusted as given) and enters each further
// directory with openat(O_NOFOLLOW), so swapping any component for a link
// after the path was checked makes the open fail instead of leaving the
// workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "guarded_dirs.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/fd.hpp"
#include "tools/path.hpp"

namespace qavo::tools {

namespace fs = std::filesystem;
using qavo::fs::Fd;

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of `path` below `workspace`; fails for a path outside it or
// one holding "." or "..", which a resolved path never does.
std::expected<std::vector<fs::path>, IoError> below(const fs::path& workspace, const fs::path& path) {
  if (!path.is_absolute() || !starts_with_components(path, workspace))
    return std::unexpected(IoError::other("path is outside the workspace"));
  std::vector<fs::path> parts;
  if (workspace.empty()) return parts;  // no components relative to nothing
  // The components after the workspace's, skipped as starts_with_components
  // matched them: what lexically_relative gives here, without its copies.
  auto rest = path.begin();
  for (const auto& part : workspace) {
    if (part.empty()) continue;
    while (rest != path.end() && rest->empty()) ++rest;
    if (rest != path.end()) ++rest;
  }
  for (; rest != path.end(); ++rest) {
    const fs::path& part = *rest;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(IoError::from_errno(EINVAL));
    parts.push_back(part);
  }
  return parts;
}

// A change anywhere under ".git" (see path.hpp) fails before any directory is entered.
std::expected<void, IoError> refuse_git_metadata(const std::vector<fs::path>& parts) {
  for (const fs::path& part : parts)
    if (is_git_metadata_name(part.native()))
      return std::unexpected(IoError::other(std::string(kGitMetadataRefusal)));
  return {};
}

// A change below a live store's directory (guarded_dirs.hpp) fails the same way.
std::expected<void, IoError> refuse_guarded_dir(const fs::path& path) {
  for (const ListedDir& listed : guarded_dirs())
    if (!listed.dir.empty() && starts_with_components(path, listed.dir))
      return std::unexpected(IoError::other(
          fmt::format("files under {} are not changed by the file tools (it is the directory of a {})",
                      listed.dir.string(), listed.holder)));
  return {};
}

// Both refusals of a change at `path`, whose components below the workspace are `parts`.
std::expected<void, IoError> refuse_protected(const fs::path& path, const std::vector<fs::path>& parts) {
  if (auto refused = refuse_git_metadata(parts); !refused) return refused;
  return refuse_guarded_dir(path);
}

std::expected<Fd, IoError> open_dir(int at, const fs::path& name) {
  Fd fd(::openat(at, name.c_str(), kDirFlags));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

// Walks down `parts`, creating missing directories when `create` is set.
std::expected<Fd, IoError> walk(const fs::path& workspace, const std::vector<fs::path>& parts, bool create) {
  Fd dir(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::last_os_error());
  for (const auto& part : parts) {
    auto next = open_dir(dir.get(), part);
    if (!next && create && next.error().raw_os_error() == ENOENT) {
      // Another caller may create it first; EEXIST then is no failure.
      if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last_os_error());
      next = open_dir(dir.get(), part);
    }
    if (!next) return std::unexpected(std::move(next.error()));
    dir = std::move(*next);
  }
  return dir;
}

// The directory that holds `resolved` (entered as walk does) and the name
// of the entry in it.
struct EntryPlace {
  Fd dir;
  fs::path name;
};

// `changing`: the entry is to be written, so a path under ".git" or a
// store's directory is refused.
std::expected<EntryPlace, IoError> walk_to_entry(const fs::path& workspace, const fs::path& resolved,
                                                 bool changing) {
  auto parts = below(workspace, resolved);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty()) return std::unexpected(IoError::from_errno(EISDIR));
  if (changing) {
    if (auto refused = refuse_protected(resolved, *parts); !refused)
      return std::unexpected(std::move(refused.error()));
  }
  fs::path name = parts->back();
  parts->pop_back();
  auto dir = walk(workspace, *parts, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return EntryPlace{std::move(*dir), std::move(name)};
}

}  // namespace

std::optional<std::string> change_refusal(const fs::path& workspace, const fs::path& path) {
  auto parts = below(workspace, path);
  if (!parts) return std::nullopt;  // the walks fail such a path on their own
  if (auto refused = refuse_protected(path, *parts); !refused) return refused.error().to_string();
  return std::nullopt;
}

std::expected<Fd, IoError> open_in_workspace(const fs::path& workspace, const fs::path& resolved, int flags,
                                             mode_t mode) {
  const bool changing = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  auto entry = walk_to_entry(workspace, resolved, changing);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const Fd& dir = entry->dir;
  const fs::path& name = entry->name;

  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is
  // cleared again once the file is known to be regular.
  Fd fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<Fd, IoError> open_dir_in_workspace(const fs::path& workspace, const fs::path& dir) {
  auto parts = below(workspace, dir);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto path_fd = walk(workspace, *parts, false);
  if (!path_fd) return std::unexpected(std::move(path_fd.error()));
  // The walk gave a handle that only names the directory; this one reads it.
  Fd fd(::openat(path_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<void, IoError> create_dirs_in_workspace(const fs::path& workspace, const fs::path& dir) {
  auto parts = below(workspace, dir);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto refused = refuse_protected(dir, *parts); !refused)
    return std::unexpected(std::move(refused.error()));
  auto fd = walk(workspace, *parts, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

std::expected<void, IoError> write_file_in_workspace(const fs::path& workspace, const fs::path& resolved,
                                                     std::string_view content) {
  auto entry = walk_to_entry(workspace, resolved, true);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const Fd& dir = entry->dir;
  const fs::path& name = entry->name;

  // What stands at the target is replaced only when it is a regular file,
  // whose permission bits the new one keeps; a link there was not there
  // when the path was resolved.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(IoError::last_os_error());
  }

  auto written = qavo::fs::write_file_atomic_at(dir.get(), name, content, mode);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

std::expected<std::string, IoError> read_file_in_workspace(const fs::path& workspace,
                                                           const fs::path& resolved) {
  auto fd = open_in_workspace(workspace, resolved, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return qavo::fs::read_all(fd->get());
}

}  // namespace qavo::tools
