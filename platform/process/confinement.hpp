#pragma once
// Confinement: a Landlock ruleset that a child applies to itself before its
// exec (Command::confine), so the program and everything it starts may open
// files only beneath the paths listed here. Reading or running is granted
// beneath `readable`, every file-system right beneath `writable`; the rest of
// the file system cannot be opened at all. The network is not restricted.
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/fs/fd.hpp"

namespace qavo::proc {

// The Landlock ABI version of the running kernel: 0 when it has none (an
// older kernel, or a container that filters the system calls). Asked once.
int landlock_abi();

struct ConfinementRules {
  std::vector<std::filesystem::path> readable;  // read files, list directories, execute
  std::vector<std::filesystem::path> writable;  // all of that, and write, create, remove, rename
};

class Confinement {
 public:
  // The ruleset over the rights the running ABI knows. A listed path that
  // does not exist is left out; one that is a file gets the rights a file
  // can have. Fails when the kernel has no Landlock or refuses the ruleset.
  // Rules naming the same files (by inode) as a recent call's give its
  // ruleset again.
  static Expected<std::shared_ptr<const Confinement>> build(const ConfinementRules& rules);

  // The ruleset's descriptor (close-on-exec), for the child's step.
  int fd() const { return fd_.get(); }

  explicit Confinement(fs::Fd fd) : fd_(std::move(fd)) {}

 private:
  fs::Fd fd_;
};

}  // namespace qavo::proc
