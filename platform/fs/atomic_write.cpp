#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qavo::fs {
namespace {

using Step = AtomicWriteError::Step;

std::unexpected<AtomicWriteError> failed(Step step) {
  return std::unexpected(AtomicWriteError{step, IoError::last_os_error()});
}

// Writes everything, retrying short writes and interrupted calls.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp,
                                                        std::string_view content, mode_t mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed(Step::write);
  // A temporary file left by an earlier failure keeps its old mode on open;
  // fchmod gives it the one asked for before any content goes in.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok) return failed(Step::write);
  if (!ok) return std::unexpected(AtomicWriteError{Step::write, IoError::from_errno(saved)});
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Step::rename);
  return {};
}

}  // namespace qavo::fs
