#pragma once
// The nine commands every registry starts with, in registration order:
// help, btw, compact, cost, model, clear, history, tools, mcp.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "commands/slash_command.hpp"

namespace qavo::commands {

std::vector<std::shared_ptr<SlashCommand>> builtin_commands();

// The session id as commands show it: its first 8 bytes, stepped back to
// the last whole character.
std::string_view short_session_id(std::string_view id);

}  // namespace qavo::commands
