#pragma once
// The lines of a golden file, for tests that compare one written record per
// line against hand-written expectations.
#include <filesystem>
#include <string>
#include <vector>

namespace qavo::testing {

// The non-empty lines of the file, without their line breaks; throws
// std::runtime_error naming the file when it cannot be opened.
std::vector<std::string> golden_lines(const std::filesystem::path& file);

}  // namespace qavo::testing
