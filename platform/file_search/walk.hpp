#pragma once
// A depth-first walk of a directory tree in name order (byte order), each
// directory yielded just before its contents. Below the root no link is
// followed, so a walk never leaves the tree and never loops; the root itself
// may be a link, followed only when it resolves inside `confine`. A root that
// is a file yields that one file. Directories that cannot be read are
// skipped. Hidden entries are walked like any other, except that a ".git"
// directory below the root is neither yielded nor entered.
//
// Ignore files, when honoured:
//   - ".ignore" in every directory walked and in the root's ancestors;
//   - inside a git repository (a directory holding ".git", the root's own
//     or an ancestor's, or one met during the walk, which then starts a
//     repository of its own): ".gitignore" in every directory from the
//     repository's top down, the repository's info/exclude and the user's
//     global git ignore file (see git_config.hpp).
// A path is decided by the first of these that has a rule matching it:
// .ignore files nearest first, then .gitignore files nearest first, then
// info/exclude, then the global file. Each file's rules are relative to its
// own directory (info/exclude and the global file: the repository's top).
// An ignored directory is not entered, so nothing below it can be included
// again. The root itself is never ignored.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/file_search/directory.hpp"

namespace qavo::file_search {

struct WalkOptions {
  bool honour_ignore_files = false;
  std::optional<std::string> confine;  // absolute real path the root must resolve inside
};

struct WalkEntry {
  std::string path;                  // the root as given, then '/' and the names below it
  EntryKind kind;                    // links not followed
  std::size_t depth = 0;             // 1 for the root's entries; 0 for a root that is a file
  std::shared_ptr<const Fd> holder;  // the directory holding it; for a file root, the file
  std::size_t name_offset = 0;       // where the name begins in `path`

  std::string_view name() const { return std::string_view(path).substr(name_offset); }
};

// Opens the regular file of an entry for reading (positional reads: a file
// root shares its offset), without following a link; anything that is not
// a regular file fails with "Not a regular file". `size`, when given, gets
// the file's size at opening.
std::expected<Fd, IoError> open_file(const WalkEntry& entry, std::size_t* size = nullptr);

// Opens the file a link entry leads to, when it is a regular file whose
// real path lies within `within` (absolute, normalised); anything else fails
// ("Not a regular file", "Link leads outside"). The check is made on the
// opened file, so a link swapped meanwhile cannot lead elsewhere.
std::expected<Fd, IoError> open_linked_file(const WalkEntry& entry, std::string_view within,
                                            std::size_t* size = nullptr);

class Walker {
 public:
  explicit Walker(std::string root, WalkOptions options = {});
  ~Walker();
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;

  // The next entry, or nothing once the walk is over.
  std::optional<WalkEntry> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qavo::file_search
