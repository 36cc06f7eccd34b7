#pragma once
// Reading a whole file below the workspace as UTF-8 text, without following
// links (see tools/path.hpp). Blocking: run it on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>

namespace qavo::tools::builtin {

// The text of the regular file `resolved` (a resolved path below
// `workspace`), or why it cannot be read as UTF-8 text: the operating
// system's error text, or "invalid UTF-8 sequence at byte N".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& resolved);

}  // namespace qavo::tools::builtin
