#pragma once
// Directories whose files the file tools never change: those of the live
// session and memory stores. A saved session or a memory item that a model
// could rewrite with `write` would hand its next reader whatever the model
// put there, so a store keeps its directory listed for as long as it lives,
// and the tools' writing walks (tools/workspace_file.cpp) refuse any path
// below a listed directory, as they refuse one under ".git".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qavo {

// Lists `dir` (made absolute and canonical as far as it exists) while it
// lives; `holder` names what keeps files there ("session store").
class GuardedDir {
 public:
  GuardedDir(const std::filesystem::path& dir, std::string_view holder);
  GuardedDir(const GuardedDir&) = delete;
  GuardedDir& operator=(const GuardedDir&) = delete;
  ~GuardedDir();

 private:
  std::uint64_t id_;
};

struct ListedDir {
  std::filesystem::path dir;  // absolute, canonical as far as it existed when listed
  std::string holder;
};
// The directories listed now, oldest first.
std::vector<ListedDir> guarded_dirs();

}  // namespace qavo
