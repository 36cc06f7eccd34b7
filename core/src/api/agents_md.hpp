#pragma once
// The workspace's AGENTS.md: project instructions appended to the session's
// system prompt when it is built.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "prompts/system_prompt_slots.hpp"

namespace qavo::api {

// Longer instructions are cut, on a character boundary, with a warning.
inline constexpr std::size_t kAgentsMdMaxBytes = 256 * 1024;

// The text of <workspace>/AGENTS.md when it is a regular file inside the
// workspace (a link may point within it, not out of it) holding UTF-8 text
// that is not only white space; nothing otherwise, with a log line saying
// why. `workspace` is canonical.
std::optional<std::string> read_agents_md(const std::filesystem::path& workspace);

// Appends the instructions to the `extra` slot under their heading.
void append_agents_md(SystemPromptSlots& slots, const std::string& content);

}  // namespace qavo::api
