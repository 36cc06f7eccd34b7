#pragma once
// Low-level directory access shared by the walkers: listings read with the
// kernel's own entry types, and the real path of an open directory. Linux
// only; all calls block.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io_error.hpp"
#include "platform/fs/fd.hpp"

namespace qavo::file_search {

using fs::Fd;

enum class EntryKind { File, Directory, Symlink, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;  // of the entry itself, links not followed
};

// A repository's metadata directory, which no search enters or lists.
inline constexpr std::string_view kGitDirName = ".git";
inline bool is_git_dir(const DirEntry& e) { return e.kind == EntryKind::Directory && e.name == kGitDirName; }

// The entries of the open directory `dir` except "." and "..", sorted by
// name (byte order). An entry whose type the listing does not give is
// looked up without following links; one that vanished meanwhile is left out.
// Reads from the descriptor's position: once, on a directory just opened.
std::expected<std::vector<DirEntry>, IoError> read_entries(int dir);

// Opens `name` below the directory `dir` as a directory for reading; a
// link at `name` is followed only when `follow` is true.
std::expected<Fd, IoError> open_directory(int dir, const char* name, bool follow);

// The absolute path the kernel has for the open `fd` (links resolved).
std::optional<std::string> real_path(int fd);

// True when `path` equals `base` or lies below it; both absolute and
// normalised ('/'-separated without "." or ".." components).
bool path_within(std::string_view path, std::string_view base);

// Device and inode of an open descriptor.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(int fd);

}  // namespace qavo::file_search
