/*
 * Path checks, directory creation, whole-file reading and id cleaning for code that stores files.
 * The functions taking a path pass it through check_path_text before any system call, because
 * c_str() would end at an embedded NUL and name another file.
 */
#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/base/c_text.hpp"

namespace qavo::fs {

namespace stdfs = std::filesystem;

std::expected<void, IoError> check_path_text(const stdfs::path& path) {
  if (has_nul(path.native())) return std::unexpected(IoError::other(nul_refusal("path", path.native())));
  return {};
}

// Recursion climbs until it meets an existing directory or an empty path, then creates on the way
// back down. For a relative "a/b" it reaches "", then makes "a" and "a/b".
std::expected<void, IoError> create_private_directories(const stdfs::path& dir) {
  if (auto checked = check_path_text(dir); !checked) return checked;
  std::error_code ec;
  if (dir.empty() || stdfs::is_directory(dir, ec)) return {};
  const stdfs::path parent = dir.parent_path();
  if (parent != dir)
    if (auto made = create_private_directories(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // EEXIST is success when a directory is there: another process may have made it since the
    // check, or "a/b/" recursed into "a/b" first.
    const int err = errno;
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    if (!stdfs::is_directory(dir, ec)) return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  return {};
}

std::expected<std::optional<std::string>, IoError> read_file_if_exists(const stdfs::path& path) {
  if (auto checked = check_path_text(path); !checked) return std::unexpected(std::move(checked.error()));
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string sanitize_file_id(std::string_view id) {
  std::string slashes(id);
  std::replace(slashes.begin(), slashes.end(), '/', '_');
  std::replace(slashes.begin(), slashes.end(), '\\', '_');
  std::string out;
  out.reserve(slashes.size());
  for (std::size_t i = 0; i < slashes.size(); ++i) {
    // At the last character compare sees one character, so it cannot match or run past the end.
    // "a...b" gives "a_.b": the first two dots are consumed together.
    if (slashes.compare(i, 2, "..") == 0) {
      out += '_';
      ++i;
    } else {
      out += slashes[i];
    }
  }
  return out;
}

}  // namespace qavo::fs
