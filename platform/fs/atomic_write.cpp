#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/ids/uuid.hpp"

namespace qavo::fs {
namespace {

using Step = AtomicWriteError::Step;

std::unexpected<AtomicWriteError> failed(Step step, IoError error) {
  return std::unexpected(AtomicWriteError{step, std::move(error)});
}

// Gives the open temporary file its mode and content and puts them on the
// disk before the rename, so that a crash leaves the old file or the new
// one, never a part of it. A temporary file left by an earlier failure
// keeps its old mode on open; fchmod sets the one asked for before any
// content goes in.
std::expected<void, AtomicWriteError> fill(Fd file, std::string_view content, std::optional<mode_t> mode) {
  if (mode && ::fchmod(file.get(), *mode) != 0) return failed(Step::create, IoError::last_os_error());
  if (auto written = write_all(file.get(), content); !written) return failed(Step::write, written.error());
  if (::fsync(file.get()) != 0) return failed(Step::sync, IoError::last_os_error());
  if (auto closed = file.close(); !closed) return failed(Step::sync, closed.error());
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp,
                                                        std::string_view content, mode_t mode) {
  for (const auto* path : {&target, &temp})
    if (auto checked = check_path_text(*path); !checked) return failed(Step::create, checked.error());
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return failed(Step::create, IoError::last_os_error());
  if (auto filled = fill(std::move(file), content, mode); !filled) return filled;
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Step::rename, IoError::last_os_error());
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomic_at(int dir, const std::filesystem::path& name,
                                                           std::string_view content,
                                                           std::optional<mode_t> mode) {
  if (auto checked = check_path_text(name); !checked) return failed(Step::create, checked.error());
  // Short enough for any target name, and unique enough that a clash is
  // only ever a leftover of a crash, which another name avoids.
  const std::string stem = "." + name.string().substr(0, 64) + ".";
  std::string temp;
  Fd file;
  for (int attempt = 0; !file; ++attempt) {
    temp = stem + ids::uuid_v4() + ".tmp";
    file.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && (errno != EEXIST || attempt == 3)) return failed(Step::create, IoError::last_os_error());
  }
  auto done = fill(std::move(file), content, mode);
  if (done && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
    done = failed(Step::rename, IoError::last_os_error());
  if (!done) ::unlinkat(dir, temp.c_str(), 0);
  return done;
}

}  // namespace qavo::fs
