#include "commands/command_registry.hpp"

#include <fmt/format.h>

#include "commands/builtin_commands.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::commands {

CommandRegistry::CommandRegistry() {
  for (auto& command : builtin_commands()) register_command(std::move(command));
}

void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
  std::string name = command->name();
  commands_.insert_or_assign(std::move(name), std::move(command));
}

bool CommandRegistry::is_command(std::string_view text) { return text::trim_start(text).starts_with('/'); }

std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view input,
                                                       const CommandContext& ctx) const {
  std::string_view rest = text::trim(input);
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  std::string_view name = rest;
  std::string_view args;
  if (auto split = text::split_once_whitespace(rest)) {
    name = split->first;
    args = text::trim(split->second);
  }
  auto it = commands_.find(name);
  if (it == commands_.end()) {
    return CommandOutput{fmt::format("Unknown command: /{}\nType /help for available commands.", name), {}};
  }
  CommandContext with_listing = ctx;
  with_listing.commands = list_full();
  return it->second->execute(std::string(args), with_listing);
}

std::vector<CommandInfo> CommandRegistry::list_full() const {
  std::vector<CommandInfo> out;
  out.reserve(commands_.size());
  // The map is ordered by name already.
  for (const auto& [name, command] : commands_)
    out.push_back({name, command->description(), command->usage()});
  return out;
}

}  // namespace qavo::commands
