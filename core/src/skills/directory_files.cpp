/*
 * Guards for loading files out of a directory whose contents may be arbitrary. A path can be
 * classified by entry_status, which resolves links and compares the real path with the root, then
 * screened by size from its metadata. Reading repeats the type and size checks on the opened
 * descriptor, since the path may have changed after it was listed. Refused links and oversized
 * entries are logged and skipped, while read failures go back to the caller as errors.
 */
#include "skills/directory_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/fd.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::skills {
namespace stdfs = std::filesystem;
namespace {

// Whether `path` equals `root` or lies below it, component by component.
bool within(const stdfs::path& path, const stdfs::path& root) {
  // Comparing components, not characters, keeps /a/bc out of root /a/b: "b" and "bc" differ, so r
  // stops short of the end. A trailing slash on root would add an empty component and reject its
  // children.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

void skipped_entry(std::string_view kind, const stdfs::path& entry, std::string_view why) {
  trace::warn("Skipped {} path {}: {}", kind, text::to_utf8_lossy(entry.native()), why);
}

std::optional<stdfs::file_status> entry_status(const stdfs::path& entry, const stdfs::path& root,
                                               std::string_view kind) {
  std::error_code ec;
  const stdfs::file_status own = stdfs::symlink_status(entry, ec);
  if (ec) return std::nullopt;
  if (!stdfs::is_symlink(own)) return own;
  const stdfs::path real = stdfs::canonical(entry, ec);
  if (ec) {
    skipped_entry(kind, entry, "the link leads nowhere");
    return std::nullopt;
  }
  if (!within(real, root)) {
    skipped_entry(kind, entry, fmt::format("the link leads outside the {} directory", kind));
    return std::nullopt;
  }
  return stdfs::status(real, ec);
}

bool fits_directory_cap(const stdfs::path& entry, std::string_view kind) {
  std::error_code ec;
  const auto size = stdfs::file_size(entry, ec);
  if (ec || size <= kMaxDirectoryFileBytes) return true;  // a failed listing is the read's to report
  skipped_entry(kind, entry, fmt::format("larger than {} bytes", kMaxDirectoryFileBytes));
  return false;
}

Result<std::string> read_directory_file(const stdfs::path& path, std::string_view what) {
  // O_NONBLOCK: a FIFO in the file's place cannot hold the caller; it is
  // refused as not regular once opened.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(CodeError(IoError::last_os_error()));
  struct stat st {};
  // Asking the descriptor, not the path, ensures the file checked is the one read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(CodeError(IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(CodeError(Error("Not a regular file")));
  // The extra byte reveals excess: a file of exactly 262144 bytes passes, while a longer one
  // yields 262145 and is refused below.
  auto text = fs::read_all(fd.get(), kMaxDirectoryFileBytes + 1);
  if (!text) return std::unexpected(CodeError(std::move(text.error())));
  if (text->size() > kMaxDirectoryFileBytes)
    return std::unexpected(
        CodeError(Error(fmt::format("{} is larger than {} bytes", what, kMaxDirectoryFileBytes))));
  return std::move(*text);
}

}  // namespace qavo::skills
