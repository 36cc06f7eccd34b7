#pragma once
// The small file operations the stores share: private directories, whole
// reads, and the rule that keeps an id from naming a path outside a
// directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"

namespace qavo::fs {

// Fails when the path's text holds a NUL, which the system would cut short
// (IoError "path must not contain a NUL character: ..."). The other
// functions here and write_file_atomic check their paths with it.
std::expected<void, IoError> check_path_text(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new one with mode 0700;
// existing directories keep their modes. A file in the way is ENOTDIR.
std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir);

// The whole file, or none when nothing can be inspected at `path`. A
// directory in the file's place is a read error (EISDIR).
std::expected<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path);

// An id as one file name: "/" and "\" become "_", then each ".." (left to
// right, without overlap) becomes "_". Idempotent; "../x" gives "__x".
std::string sanitize_file_id(std::string_view id);

}  // namespace qavo::fs
