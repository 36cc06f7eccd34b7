// What a confined shell may open, and why each part is there.
#include "tools/builtin/shell_confinement.hpp"

#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process/command.hpp"
#include "platform/process/confinement.hpp"
#include "platform/trace/log.hpp"
#include "tools/scratch_folder.hpp"

namespace qavo::tools::builtin {
namespace {

namespace fs = std::filesystem;

// Where bash, git, tar, sort and the other system programs live, with their
// libraries, locales and configuration. Not /proc: a rule there would cover
// every process's entries, the host's among them; not /tmp nor /var.
const std::vector<fs::path> kSystemFolders = {"/usr",   "/bin",   "/sbin",   "/lib",
                                              "/lib32", "/lib64", "/libx32", "/etc"};
// Devices read as data. /dev/null is written too.
const std::vector<fs::path> kReadDevices = {"/dev/zero", "/dev/random", "/dev/urandom", "/dev/full"};

void warn_once_unconfined() {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  trace::warn(
      "Landlock is not available: shell commands allowed by a rule's pattern run with the text checks "
      "alone, unconfined",
      {});
}

// The repository a linked worktree's `.git` file names ("gitdir: <path>")
// and the common folder it shares with its main worktree: read-only to the
// command, so `git log` works there too.
std::vector<fs::path> linked_git_dirs(const fs::path& workspace) {
  std::ifstream file(workspace / ".git");
  std::string line;
  if (!file || !std::getline(file, line) || !line.starts_with("gitdir: ")) return {};
  fs::path gitdir = line.substr(8);
  if (gitdir.is_relative()) gitdir = workspace / gitdir;
  std::vector<fs::path> dirs{gitdir};
  std::ifstream common(gitdir / "commondir");
  if (std::string rel; common && std::getline(common, rel) && !rel.empty()) {
    fs::path dir = rel;
    dirs.push_back(dir.is_relative() ? gitdir / dir : dir);
  }
  return dirs;
}

// The workspace's part of the rules: see the header for a writable one
// holding `.git`.
void add_workspace(proc::ConfinementRules& rules, const fs::path& workspace, bool writable) {
  rules.readable.push_back(workspace);
  std::error_code ec;
  const auto git = fs::symlink_status(workspace / ".git", ec);
  const bool has_git = !ec && fs::exists(git);
  if (has_git && fs::is_regular_file(git))
    for (fs::path& dir : linked_git_dirs(workspace)) rules.readable.push_back(std::move(dir));
  if (!writable) return;
  if (!has_git) {
    rules.writable.push_back(workspace);
    return;
  }
  for (const auto& entry : fs::directory_iterator(workspace, ec)) {
    // A link is granted where it leads, which may lie outside: left out.
    if (entry.path().filename() == ".git" || entry.is_symlink(ec)) continue;
    rules.writable.push_back(entry.path());
  }
}

}  // namespace

Expected<ShellConfinement> ShellConfinement::make(const fs::path& workspace, bool workspace_writable,
                                                  ScratchFolder* scratch) {
  ShellConfinement out;
  if (proc::landlock_abi() < 1) {
    warn_once_unconfined();
    return out;
  }
  auto temp = scratch ? scratch->path() : ScratchFolder::make();
  if (!temp) return std::unexpected(std::move(temp).error());
  out.temp_dir_ = std::move(*temp);
  out.owns_temp_dir_ = scratch == nullptr;

  proc::ConfinementRules rules{kSystemFolders, {out.temp_dir_, "/dev/null"}};
  rules.readable.insert(rules.readable.end(), kReadDevices.begin(), kReadDevices.end());
  add_workspace(rules, workspace, workspace_writable);
  auto built = proc::Confinement::build(rules);
  if (!built) return std::unexpected(std::move(built).error());
  out.rules_ = std::move(*built);
  return out;
}

ShellConfinement::ShellConfinement(ShellConfinement&& other) noexcept
    : rules_(std::move(other.rules_)),
      temp_dir_(std::exchange(other.temp_dir_, {})),
      owns_temp_dir_(std::exchange(other.owns_temp_dir_, false)) {}

ShellConfinement& ShellConfinement::operator=(ShellConfinement&& other) noexcept {
  if (this != &other) {
    remove();
    rules_ = std::move(other.rules_);
    temp_dir_ = std::exchange(other.temp_dir_, {});
    owns_temp_dir_ = std::exchange(other.owns_temp_dir_, false);
  }
  return *this;
}

ShellConfinement::~ShellConfinement() { remove(); }

void ShellConfinement::apply(proc::Command& command) const {
  if (!rules_) return;
  command.confine(rules_);
  command.env("HOME", temp_dir_.string()).env("TMPDIR", temp_dir_.string());
}

void ShellConfinement::remove() {
  if (!owns_temp_dir_) return;
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
  owns_temp_dir_ = false;
}

}  // namespace qavo::tools::builtin
