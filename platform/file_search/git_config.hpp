#pragma once
// The user's global git ignore file, found the way git finds it.
#include <optional>
#include <string>
#include <string_view>

namespace qavo::file_search {

// The value of core.excludesFile in the text of one git configuration file
// (the last one set), with "~/" expanded against `home`.
std::optional<std::string> config_excludes_file(std::string_view config_text, std::string_view home);

// core.excludesFile from the system file (/etc/gitconfig, skipped when
// GIT_CONFIG_NOSYSTEM is true) and the global files (GIT_CONFIG_GLOBAL, or
// $XDG_CONFIG_HOME/git/config then ~/.gitconfig), the last one set winning;
// else $XDG_CONFIG_HOME/git/ignore, else $HOME/.config/git/ignore; nothing
// when no home is known. Reads the environment and the files on each call.
std::optional<std::string> global_git_ignore_path();

}  // namespace qavo::file_search
