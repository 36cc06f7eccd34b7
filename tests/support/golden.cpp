/*
 * Reads a text file into memory line by line, dropping empty lines, so an index in the result may
 * differ from the file's line number.
 */
#include "support/golden.hpp"

#include <fstream>
#include <stdexcept>

namespace qavo::testing {

std::vector<std::string> golden_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open golden file " + file.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace qavo::testing
