#pragma once
// The confinement of a shell command that only an allow rule's pattern let
// through: held by the kernel (Landlock) to reading the workspace, the
// system folders programs run from and a private temporary folder (the
// session's ScratchFolder, else one of the call's own), which is also its
// HOME and TMPDIR, and to writing that folder, /dev/null and,
// when the session's file tools may write, the workspace. Nothing else can
// be opened: not the user's home, not a folder beside the workspace, not
// another process's /proc entries. Without Landlock the command keeps the
// text checks alone, and one warning per process says so.
//
// A writable workspace that holds `.git` is granted beneath each of its
// entries but `.git` (Landlock grants, it cannot take away): the command
// may change what lies below them, and may not create, remove or rename an
// entry of the workspace's own top level.
#include <filesystem>
#include <memory>

#include "platform/base/error.hpp"

namespace qavo::proc {
class Command;
class Confinement;
}  // namespace qavo::proc

namespace qavo::tools {
class ScratchFolder;
}

namespace qavo::tools::builtin {

class ShellConfinement {
 public:
  // The confinement of one command in `workspace` (canonical), its
  // temporary folder `scratch`'s, else one of its own that remove() takes
  // away. Blocking: it may make the folder, and opens every path it grants.
  // Without Landlock it holds nothing and applies nothing.
  static Expected<ShellConfinement> make(const std::filesystem::path& workspace, bool workspace_writable,
                                         ScratchFolder* scratch = nullptr);

  ShellConfinement(ShellConfinement&&) noexcept;
  ShellConfinement& operator=(ShellConfinement&&) noexcept;
  ~ShellConfinement();  // removes the temporary folder if remove() did not

  // The ruleset and the private HOME and TMPDIR, set on `command`.
  void apply(proc::Command& command) const;
  // Removes the call's own temporary folder and all in it. Blocking.
  void remove();

  bool confined() const { return rules_ != nullptr; }

 private:
  ShellConfinement() = default;
  std::shared_ptr<const proc::Confinement> rules_;
  std::filesystem::path temp_dir_;
  bool owns_temp_dir_ = false;
};

}  // namespace qavo::tools::builtin
