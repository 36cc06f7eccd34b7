/*
 * Makes a uniquely named temporary folder on demand, remembers it under the mutex so later calls
 * reuse it, and deletes it on destruction.
 */
#include "tools/scratch_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/base/io_error.hpp"

namespace qavo::tools {

ScratchFolder::~ScratchFolder() {
  if (!path_) return;
  std::error_code ec;
  std::filesystem::remove_all(*path_, ec);
}

Expected<std::filesystem::path> ScratchFolder::path() {
  std::lock_guard lock(mu_);
  // Made again when something removed it meanwhile (a cleaner of /tmp).
  std::error_code ec;
  // A failed check also counts as gone; if making fails, path_ is unchanged and the next call
  // tries again.
  if (!path_ || !std::filesystem::is_directory(*path_, ec)) {
    auto made = make();
    if (!made) return made;
    path_ = std::move(*made);
  }
  return *path_;
}

Expected<std::filesystem::path> ScratchFolder::make() {
  const char* tmp = std::getenv("TMPDIR");
  // Unset, empty or relative values fall back: TMPDIR=scratch gives /tmp.
  const std::filesystem::path root = tmp && *tmp == '/' ? tmp : "/tmp";
  std::string pattern = (root / "qavo-shell-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(Error::from(IoError::from_errno(errno)).context("cannot make a temporary folder"));
  return std::filesystem::path(pattern);
}

}  // namespace qavo::tools
