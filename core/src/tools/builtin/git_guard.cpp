#include "tools/builtin/git_guard.hpp"

#include <array>
#include <string>

#include "platform/process/command.hpp"

namespace qavo::tools::builtin {
namespace {

// Each names a program git would run, or a repository it would trust, on a
// repository's word: the file-system monitor, the hooks, a workspace taken
// for a bare repository (its configuration plain files the model can
// write, where ".git" is refused; one named by GIT_DIR still works), the
// "ext::" transport, the ssh and signature programs. An external diff
// cannot be switched off here (an empty diff.external is a program git
// fails to run), nor can diff and filter drivers, which are named per
// attribute: a confined command's drivers run confined.
constexpr std::array<GitSetting, 8> kSettings = {{
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"safe.bareRepository", "explicit"},
    {"protocol.ext.allow", "never"},
    {"core.sshCommand", "ssh"},
    {"gpg.program", "gpg"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"gpg.x509.program", "gpgsm"},
}};

}  // namespace

std::span<const GitSetting> git_guard_settings() { return kSettings; }

void guard_git_env(proc::Command& command) {
  const auto settings = git_guard_settings();
  command.env("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    command.env("GIT_CONFIG_KEY_" + std::to_string(i), std::string(settings[i].key));
    command.env("GIT_CONFIG_VALUE_" + std::to_string(i), std::string(settings[i].value));
  }
}

}  // namespace qavo::tools::builtin
