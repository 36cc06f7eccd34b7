#pragma once
// Reading a whole file below the workspace as UTF-8 text, without following
// links (see tools/path.hpp). Blocking: run it on the blocking pool.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace qavo::tools::builtin {

// The largest file edit and patch change: they hold the text and the
// changed text at once, so a file of any size would take twice its size.
inline constexpr std::size_t kMaxEditedFileBytes = 16 * 1024 * 1024;

// The text of the regular file `resolved` (a resolved path below
// `workspace`), or why it cannot be read as UTF-8 text: the operating
// system's error text, "invalid UTF-8 sequence at byte N", or, for a file
// longer than `max_bytes` (which is not read), "file too large: N bytes
// (max: M bytes)".
std::expected<std::string, std::string> read_text_file(
    const std::filesystem::path& workspace, const std::filesystem::path& resolved,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace qavo::tools::builtin
