#pragma once
// What a loader takes from a directory that may come with a repository
// (skill and agent directories), so that it can bring in only so much: a
// link is followed only when its real path lies inside the loaded
// directory (people link shared folders into a project; a link to
// /dev/zero or /usr brings nothing), only regular files are read, and none
// larger than kMaxDirectoryFileBytes. Blocking file-system calls.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace qavo::skills {

// The largest file read from such a directory: a skill or an agent
// definition is a page of instructions, and a file past this (or one that
// never ends, such as a device) is refused rather than read into memory
// and into every prompt.
inline constexpr std::size_t kMaxDirectoryFileBytes = 256 * 1024;

// Logs "Skipped {kind} path {entry}: {why}" at warn level.
void skipped_entry(std::string_view kind, const std::filesystem::path& entry, std::string_view why);

// What `entry` is, a link that stays inside `root` (a real path) followed;
// nothing for an entry that cannot be inspected, and (logged as
// skipped_entry) for a link that leads out of `root` or nowhere.
std::optional<std::filesystem::file_status> entry_status(const std::filesystem::path& entry,
                                                         const std::filesystem::path& root,
                                                         std::string_view kind);

// Whether the regular file at `entry` is at most kMaxDirectoryFileBytes as
// listed now; a larger one is logged as skipped_entry.
bool fits_directory_cap(const std::filesystem::path& entry, std::string_view kind);

// The whole text of the regular file at `path`, at most kMaxDirectoryFileBytes
// read whatever it has grown to since it was listed: the read error as it
// came, "Not a regular file" (a FIFO in its place does not block), or
// "{what} is larger than {kMaxDirectoryFileBytes} bytes".
Result<std::string> read_directory_file(const std::filesystem::path& path, std::string_view what);

}  // namespace qavo::skills
