/*
 * Makes a uniquely named directory, resolves its path once, and joins every relative path onto
 * that until the destructor deletes the tree.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qavo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qavo-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so pattern must be writable and then holds the real
  // name.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  // canonical: the system's temporary directory may be reached through a link.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal is not thrown, which in a destructor would end the program.
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const fs::path& rel) const {
  // Joining an empty rel would add a slash: "/tmp/d" / "" gives "/tmp/d/".
  return rel.empty() ? path_.string() : (path_ / rel).string();
}

void TempDir::write(const fs::path& rel, std::string_view content) const {
  fs::create_directories((path_ / rel).parent_path());
  std::ofstream(path_ / rel, std::ios::binary) << content;
}

std::string TempDir::read(const fs::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void TempDir::mkdir(const fs::path& rel) const { fs::create_directories(path_ / rel); }

void TempDir::link(const fs::path& rel, const fs::path& target) const {
  fs::create_directories((path_ / rel).parent_path());
  // A relative target is resolved from the link's own directory.
  fs::create_symlink(target, path_ / rel);
}

}  // namespace qavo::testing
