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

#include "platform/ids/uuid.hpp"
#include "tools/path.hpp"

namespace qavo::tools {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The components of `path` below `workspace`; fails for a path outside it or
// one holding "." or "..", which a resolved path never does.
std::expected<std::vector<fs::path>, IoError> below(const fs::path& workspace, const fs::path& path) {
  if (!path.is_absolute() || !starts_with_components(path, workspace))
    return std::unexpected(IoError::other("path is outside the workspace"));
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_relative(workspace)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(IoError::from_errno(EINVAL));
    parts.push_back(part);
  }
  return parts;
}

std::expected<UniqueFd, IoError> open_dir(int at, const fs::path& name) {
  UniqueFd fd(::openat(at, name.c_str(), kDirFlags));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

// Walks down `parts`, creating missing directories when `create` is set.
std::expected<UniqueFd, IoError> walk(const fs::path& workspace, const std::vector<fs::path>& parts,
                                      bool create) {
  UniqueFd dir(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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
  UniqueFd dir;
  fs::path name;
};

std::expected<EntryPlace, IoError> walk_to_entry(const fs::path& workspace, const fs::path& resolved) {
  auto parts = below(workspace, resolved);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty()) return std::unexpected(IoError::from_errno(EISDIR));
  fs::path name = parts->back();
  parts->pop_back();
  auto dir = walk(workspace, *parts, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return EntryPlace{std::move(*dir), std::move(name)};
}

// A file written beside its target under a hidden temporary name, removed
// again unless it was renamed over the target.
class TempFile {
 public:
  static std::expected<TempFile, IoError> create(int dir, const fs::path& target_name) {
    // Short enough for any target name, and unique enough that a clash is
    // only ever a leftover of a crash, which another name avoids.
    const std::string stem = "." + target_name.string().substr(0, 64) + ".";
    for (int attempt = 0;; ++attempt) {
      std::string name = stem + ids::uuid_v4() + ".tmp";
      UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd) return TempFile(dir, std::move(name), std::move(fd));
      if (errno != EEXIST || attempt == 3) return std::unexpected(IoError::last_os_error());
    }
  }
  TempFile(TempFile&& other) noexcept
      : dir_(other.dir_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    other.dir_ = -1;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (dir_ >= 0) ::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Closes the file and puts it in the target's place.
  std::expected<void, IoError> rename_to(const fs::path& target_name) {
    if (::close(fd_.release()) != 0) return std::unexpected(IoError::last_os_error());
    if (::renameat(dir_, name_.c_str(), dir_, target_name.c_str()) != 0)
      return std::unexpected(IoError::last_os_error());
    dir_ = -1;
    return {};
  }

 private:
  TempFile(int dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}

  int dir_;  // borrowed; -1 once there is nothing to remove
  std::string name_;
  UniqueFd fd_;
};

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<UniqueFd, IoError> open_in_workspace(const fs::path& workspace, const fs::path& resolved,
                                                   int flags, mode_t mode) {
  auto entry = walk_to_entry(workspace, resolved);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const UniqueFd& dir = entry->dir;
  const fs::path& name = entry->name;

  // O_NONBLOCK keeps a FIFO at the path from blocking the open; it is
  // cleared again once the file is known to be regular.
  UniqueFd fd(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<UniqueFd, IoError> open_dir_in_workspace(const fs::path& workspace, const fs::path& dir) {
  auto parts = below(workspace, dir);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto path_fd = walk(workspace, *parts, false);
  if (!path_fd) return std::unexpected(std::move(path_fd.error()));
  // The walk gave a handle that only names the directory; this one reads it.
  UniqueFd fd(::openat(path_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<void, IoError> create_dirs_in_workspace(const fs::path& workspace, const fs::path& dir) {
  auto parts = below(workspace, dir);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto fd = walk(workspace, *parts, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

std::expected<void, IoError> write_file_in_workspace(const fs::path& workspace, const fs::path& resolved,
                                                     std::string_view content) {
  auto entry = walk_to_entry(workspace, resolved);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const UniqueFd& dir = entry->dir;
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

  auto temp = TempFile::create(dir.get(), name);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (mode && ::fchmod(temp->fd(), *mode) != 0) return std::unexpected(IoError::last_os_error());
  if (auto written = write_all(temp->fd(), content); !written) return written;
  // On disk before the rename, so that a crash leaves the old file or the
  // new one, never a part of it.
  if (::fsync(temp->fd()) != 0) return std::unexpected(IoError::last_os_error());
  return temp->rename_to(name);
}

std::expected<std::string, IoError> read_file_in_workspace(const fs::path& workspace,
                                                           const fs::path& resolved) {
  auto fd = open_in_workspace(workspace, resolved, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qavo::tools
