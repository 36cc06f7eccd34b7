/*
 * Owns descriptors and moves bytes through them in loops that outlast short transfers. Fd hands
 * its descriptor over by release, which leaves -1 behind, so reset and close on an emptied object
 * do nothing.
 */
#include "platform/fs/fd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qavo::fs {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> Fd::close() {
  // The descriptor is gone after close(2) whatever it returns, EINTR too, so
  // it is never closed a second time.
  if (fd_ >= 0 && ::close(release()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> detail::write_all_with(WriteFn write, int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view content) {
  return detail::write_all_with(::write, fd, content);
}

// The reserved size is only a hint: when fstat fails or reports 0, the loop still reads to the
// end. Each request is capped by what the limit leaves: with a limit of 100000, a full first read
// takes 65536 bytes and the next asks for at most 34464.
std::expected<std::string, IoError> read_all(int fd, std::size_t limit) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  char buf[1 << 16];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace qavo::fs
