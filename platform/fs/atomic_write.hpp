#pragma once
// Replacing a file so that a crash at any moment leaves either the old or the
// new content under its name, never a part of either: the content goes to a
// temporary file beside the target, is flushed to the disk and renamed over it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/io_error.hpp"

namespace qavo::fs {

// The step that failed, so callers can name it in their own texts.
struct AtomicWriteError {
  enum class Step { create, write, sync, rename };
  Step step;
  IoError error;
};

// Writes `content` to `temp` (created or truncated, with `mode` whatever the
// umask leaves), flushes its data and metadata and renames it onto `target`.
// `temp` must lie in the target's directory; a failure after it was created
// leaves it behind. Callers that may write the same target from several
// threads give each write a temporary name of its own.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        const std::filesystem::path& temp,
                                                        std::string_view content, mode_t mode = 0600);

// The same below the open directory `dir` (any descriptor that names a
// directory, O_PATH too), for callers that walked to it without following
// links: the temporary file gets a fresh hidden name beside `name`, is
// created without following a link, given `mode` when one is asked (else
// 0666 less the umask) and renamed over `name` in `dir`. Unlike the form
// above, a failed write removes its temporary file.
std::expected<void, AtomicWriteError> write_file_atomic_at(int dir, const std::filesystem::path& name,
                                                           std::string_view content,
                                                           std::optional<mode_t> mode = std::nullopt);

}  // namespace qavo::fs
