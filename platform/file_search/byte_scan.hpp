#pragma once
// Whole-buffer byte scans that the searches run over every file they read,
// sixteen bytes at a time where the machine allows.
#include <cstddef>
#include <string_view>

namespace qavo::file_search {

// How many times `byte` occurs in `text`.
std::size_t count_byte(std::string_view text, char byte);

// The length of the run of ASCII bytes (below 0x80) that `text` starts with.
std::size_t ascii_prefix(std::string_view text);

}  // namespace qavo::file_search
