#pragma once
// The git settings that keep what a repository holds (its configuration,
// or a folder made to look like one) from starting a program of its
// choosing. One list for every git the library starts itself and for the
// environment of a shell command let through by a pattern.
#include <span>
#include <string_view>

namespace qavo::proc {
class Command;
}

namespace qavo::tools::builtin {

struct GitSetting {
  std::string_view key;
  std::string_view value;
};

std::span<const GitSetting> git_guard_settings();

// Puts the settings into `command`'s environment as GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, which every git started
// below it reads with the precedence of "-c" (they replace any such
// entries it would inherit).
void guard_git_env(proc::Command& command);

}  // namespace qavo::tools::builtin
