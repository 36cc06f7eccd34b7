#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Its path is canonical, so it
// compares equal to what path resolution gives for it.
//
//   qavo::testing::TempDir dir;
//   dir.write("src/a.txt", "one\n");   // creates src/
//   run_tool_in(dir.path());
#include <filesystem>
#include <string>
#include <string_view>

namespace qavo::testing {

class TempDir {
 public:
  TempDir();  // throws std::system_error when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / rel, for a path inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // The same as text; an empty `rel` gives path() itself, without a slash.
  std::string str(const std::filesystem::path& rel = {}) const;

  // Writes `content` to path()/rel, creating its directories.
  void write(const std::filesystem::path& rel, std::string_view content = {}) const;
  // The content of path()/rel; empty when it cannot be read.
  std::string read(const std::filesystem::path& rel) const;
  void mkdir(const std::filesystem::path& rel) const;
  // A symbolic link at path()/rel pointing to `target` (taken as written),
  // creating its directories.
  void link(const std::filesystem::path& rel, const std::filesystem::path& target) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qavo::testing
