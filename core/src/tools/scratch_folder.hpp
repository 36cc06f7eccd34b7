#pragma once
// ScratchFolder: a private temporary folder made on first use and removed
// with its holder. A session holds one for its confined shell commands'
// HOME and TMPDIR (shell_confinement.hpp), shared by its delegated
// children, so that a call pays for no folder's making and removal.
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/base/error.hpp"

namespace qavo::tools {

class ScratchFolder {
 public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();  // removes the folder and all in it (blocking, briefly)

  // The folder, made under the system's temporary directory on the first
  // call (and again if it is gone). Blocking.
  Expected<std::filesystem::path> path();

  // A fresh folder of that kind, which its caller removes.
  static Expected<std::filesystem::path> make();

 private:
  std::mutex mu_;
  std::optional<std::filesystem::path> path_;  // under mu_
};

}  // namespace qavo::tools
