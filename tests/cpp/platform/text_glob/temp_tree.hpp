#pragma once
// A temporary directory tree for walker tests, removed on destruction.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace qavo::text::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qavo-walk-XXXXXX").string();
    root = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `content` to root/rel, creating its directories.
  void write(const std::filesystem::path& rel, std::string_view content = "") const {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
  void mkdir(const std::filesystem::path& rel) const { std::filesystem::create_directories(root / rel); }
  // A symbolic link at root/rel pointing to `target` (taken as written).
  void link(const std::filesystem::path& rel, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root / rel).parent_path());
    std::filesystem::create_symlink(target, root / rel);
  }
  std::string path(const std::filesystem::path& rel = {}) const {
    return rel.empty() ? root.string() : (root / rel).string();
  }

  std::filesystem::path root;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qavo::text::testing
