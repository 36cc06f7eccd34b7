#include "platform/file_search/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qavo::file_search {

namespace {

// The record getdents64 fills in; glibc declares no type for it.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

}  // namespace

std::expected<std::vector<DirEntry>, IoError> read_entries(int dir) {
  // getdents64 on the descriptor itself: no second descriptor as fdopendir
  // would take, and the entry types come with the names.
  std::vector<DirEntry> entries;
  alignas(LinuxDirent64) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buffer.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      DirEntry entry{name, EntryKind::Other};
      switch (d->d_type) {
        case DT_REG: entry.kind = EntryKind::File; break;
        case DT_DIR: entry.kind = EntryKind::Directory; break;
        case DT_LNK: entry.kind = EntryKind::Symlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          entry.kind = kind_of_mode(st.st_mode);
          break;
        }
        default: break;
      }
      entries.push_back(std::move(entry));
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<Fd, IoError> open_directory(int dir, const char* name, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  for (;;) {
    const int fd = ::openat(dir, name, flags);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

std::optional<std::string> real_path(int fd) {
  // The kernel's name of the descriptor is its real path, and asking for it
  // cannot race with a link being swapped in meanwhile.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // A directory removed meanwhile is reported with this suffix.
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

bool path_within(std::string_view path, std::string_view base) {
  if (base == "/") return path.starts_with('/');
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

std::optional<FileId> file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace qavo::file_search
