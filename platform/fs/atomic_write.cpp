#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/files.hpp"

namespace qavo::fs {
namespace {

using Step = AtomicWriteError::Step;

std::unexpected<AtomicWriteError> failed(Step step, IoError error) {
  return std::unexpected(AtomicWriteError{step, std::move(error)});
}

// Writes everything, retrying short writes and interrupted calls; a write
// that accepts nothing would loop for ever, so it is a failure.
std::expected<void, IoError> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closes the descriptor when the step that used it has failed or succeeded.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp,
                                                        std::string_view content, mode_t mode) {
  for (const auto* path : {&target, &temp})
    if (auto checked = check_path_text(*path); !checked) return failed(Step::create, checked.error());
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (file.fd < 0) return failed(Step::create, IoError::last_os_error());
  // A temporary file left by an earlier failure keeps its old mode on open;
  // fchmod gives it the one asked for before any content goes in.
  if (::fchmod(file.fd, mode) != 0) return failed(Step::create, IoError::last_os_error());
  if (auto written = write_all(file.fd, content); !written) return failed(Step::write, written.error());
  if (::fsync(file.fd) != 0) return failed(Step::sync, IoError::last_os_error());
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return failed(Step::sync, IoError::last_os_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Step::rename, IoError::last_os_error());
  return {};
}

}  // namespace qavo::fs
