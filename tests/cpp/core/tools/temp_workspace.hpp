#pragma once
// A real temporary directory for path tests: `root` holds the workspace
// `ws` and whatever a test puts beside it; removed on destruction.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qavo::tools::testing {

class TempWorkspace {
 public:
  TempWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qavo-tools-XXXXXX").string();
    root = std::filesystem::canonical(::mkdtemp(pattern.data()));
    ws = root / "ws";
    std::filesystem::create_directory(ws);
  }
  ~TempWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  // Writes `content` to `path` (relative to root), creating its directories.
  void write(const std::filesystem::path& rel, std::string_view content) const {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  std::string read(const std::filesystem::path& rel) const {
    std::ifstream in(root / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A symbolic link at root/rel pointing to `target` (taken as written).
  void link(const std::filesystem::path& rel, const std::filesystem::path& target) const {
    std::filesystem::create_symlink(target, root / rel);
  }

  std::filesystem::path root;
  std::filesystem::path ws;
};

}  // namespace qavo::tools::testing
