#pragma once
// The one owner of a file descriptor in the tree, and the blocking whole
// reads and writes over one.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/io_error.hpp"

namespace qavo::fs {

// An owned file descriptor, closed on destruction; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its error ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor held, reporting the error close(2) gives, which
  // for a file just written can be the first sign that its data is lost.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Writes all of `content`, retrying short writes and interrupted calls. A
// write that accepts nothing would loop for ever, so it is a failure
// ("failed to write whole buffer").
std::expected<void, IoError> write_all(int fd, std::string_view content);

// Reads from the descriptor's position to the end, or `limit` bytes when
// the file holds more; interrupted calls are retried.
std::expected<std::string, IoError> read_all(int fd,
                                             std::size_t limit = std::numeric_limits<std::size_t>::max());

namespace detail {
// write_all over another write(2), so that tests can make one accept nothing.
using WriteFn = ssize_t (*)(int, const void*, std::size_t);
std::expected<void, IoError> write_all_with(WriteFn write, int fd, std::string_view content);
}  // namespace detail

}  // namespace qavo::fs
