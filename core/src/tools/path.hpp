#pragma once
// Confinement of a tool's path argument to the workspace, and file access
// below the workspace that cannot be redirected by a link.
//
// Resolving: both helpers join a relative `path` to `workspace` (an absolute
// one stands for itself), resolve every existing component and give either a
// path inside `workspace` or one of the failure texts
//   "Failed to resolve path: {}"                        (OS error text)
//   "Path escapes workspace: {}"                        (the argument as given)
//   "Invalid path or parent directory doesn't exist: {}" (the argument as given)
//   "Failed to resolve parent: {}"                      (OS error text)
// `workspace` is compared as stored (canonical in a ToolContext), component
// by component, so a sibling "ws2" is not inside "ws".
//
// Opening: a path checked by the resolvers can still be swapped for a link
// before the tool opens it. The file tools and ls therefore never open a
// resolved path with a plain open; they use open_in_workspace,
// open_dir_in_workspace, create_dirs_in_workspace, write_file_in_workspace
// and read_file_in_workspace, which walk from the workspace directory down with
// openat(O_NOFOLLOW), so a link anywhere below the workspace (also a final
// one) fails the call ("Too many levels of symbolic links (os error 40)" or
// "Not a directory (os error 20)") instead of following it. Only regular
// files (and directories by open_dir_in_workspace) are opened; a FIFO
// planted at the path cannot block the caller.
//
// git's own files: the walks that change something (a write, a created
// directory, an open for writing) refuse any path with a component named
// ".git" in any case below the workspace, with kGitMetadataRefusal. What
// git reads there (its configuration, hooks, a worktree's "gitdir:" file)
// can make the next git command run a program of the writer's choosing.
// A path below a live session or memory store's directory is refused the
// same way (guarded_dirs.hpp): a saved session must not be the model's to write.
// These are blocking calls: run them on the blocking pool.
#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/fs/fd.hpp"

namespace qavo::tools {

using PathResult = std::expected<std::filesystem::path, std::string>;

// A path that must exist: its canonical form, when inside the workspace.
PathResult resolve_path(const std::filesystem::path& workspace, std::string_view path);

// A file that may not exist yet (its parent must): the canonical parent with
// the file name appended. An existing link at the final place is followed
// (also when dangling) and its target confined the same way, so the result
// never names a link that points out of the workspace.
PathResult resolve_path_for_write(const std::filesystem::path& workspace, std::string_view path);

// resolve_path_for_write with the failure's kind kept apart from its text,
// for callers that word their own messages (the executor's boundary test).
enum class WriteResolveError { InvalidPath, Unresolvable, Escapes };
struct WriteResolveFailure {
  WriteResolveError kind;
  std::string text;  // the resolve_path_for_write failure text
};
std::expected<std::filesystem::path, WriteResolveFailure> resolve_write_target(
    const std::filesystem::path& workspace, std::string_view path);

// The parent directory of `target` (an absolute path) as it will be once
// created: its deepest existing ancestor canonicalised (links followed), the
// remaining parts appended as written ("." dropped, ".." removing the part
// before it). Absent when the target has no parent; the failure text is
// "Failed to resolve parent: {}". Confining this before any directory is
// made keeps a ".." below a directory that does not exist yet from leading out.
std::expected<std::optional<std::filesystem::path>, std::string> planned_parent(
    const std::filesystem::path& target);

// `path` taken relative to `workspace` (workspace / path; an absolute one
// stands for itself), joined as text rather than component by component.
std::filesystem::path in_workspace(const std::filesystem::path& workspace, std::string_view path);

// True when `path` equals `base` or lies below it, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& base);

// Whether a path component names git's directory (or a worktree's or
// submodule's ".git" file): ".git", ASCII case ignored.
bool is_git_metadata_name(std::string_view component);

// The error text of a change refused under ".git".
inline constexpr std::string_view kGitMetadataRefusal =
    "files under .git are not changed by the file tools (git's configuration and hooks there can make git "
    "run programs)";

// Why a change at `path` (absolute, below `workspace`, links resolved) is
// refused by the walks below: under ".git" or a store's directory; nothing
// when it is not. For a tool that reports the refusal before it does anything.
std::optional<std::string> change_refusal(const std::filesystem::path& workspace,
                                          const std::filesystem::path& path);

// Opens the regular file `resolved` (absolute, below `workspace`, without
// "." or "..") with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are added) and
// `mode` for a created file. Every directory below the workspace is entered
// without following links. Flags that write or create refuse a path under ".git".
std::expected<qavo::fs::Fd, IoError> open_in_workspace(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& resolved, int flags,
                                                       mode_t mode = 0666);

// Opens the directory `dir` (absolute, below or equal to `workspace`) for
// reading its entries; every directory below the workspace is entered
// without following links, `dir` itself included.
std::expected<qavo::fs::Fd, IoError> open_dir_in_workspace(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& dir);

// Creates `dir` (absolute, below or equal to `workspace`) and its missing
// ancestors below the workspace; existing directories are fine, links are
// not, and neither is a path under ".git".
std::expected<void, IoError> create_dirs_in_workspace(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& dir);

// Puts a file holding `content` at `resolved`: written whole to a temporary
// file in the same directory, flushed to disk and renamed over the target,
// so a hard link to the old file elsewhere keeps the old content and a crash
// leaves no half-written file. An existing target's permission bits are
// kept. A path under ".git" is refused.
std::expected<void, IoError> write_file_in_workspace(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& resolved,
                                                     std::string_view content);

// The whole content of the regular file `resolved`, as bytes.
std::expected<std::string, IoError> read_file_in_workspace(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& resolved);

}  // namespace qavo::tools
