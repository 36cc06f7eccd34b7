/*
 * Runs slash commands over two name-ordered tables, the shared built-in one and the registry's
 * own. A prompt enters dispatch, which splits off the name, resolves it through find and hands the
 * command a context holding the merged listing. Lookup, listing and size keep one rule: an added
 * command hides a built-in one of its name.
 */
#include "commands/command_registry.hpp"

#include <fmt/format.h>

#include "commands/builtin_commands.hpp"
#include "platform/text/whitespace.hpp"

namespace qavo::commands {

namespace {

// Built once: the built-in commands keep no state of their own.
std::shared_ptr<const CommandRegistry::Table> builtin_table() {
  // The initializer of a local static runs once even if several threads get here together; later
  // calls only copy the pointer.
  static const auto table = [] {
    auto built = std::make_shared<CommandRegistry::Table>();
    for (auto& command : builtin_commands()) {
      std::string name = command->name();
      built->insert_or_assign(std::move(name), std::move(command));
    }
    return std::shared_ptr<const CommandRegistry::Table>(std::move(built));
  }();
  return table;
}

}  // namespace

CommandRegistry::CommandRegistry() : builtins_(builtin_table()) {}

void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
  std::string name = command->name();
  // Counted before the insertion, since afterwards own_ holds the name in any case. Adding "help"
  // twice counts once, so size() gives 9 + 1 - 1 = 9.
  if (!own_.contains(name) && builtins_->contains(name)) ++replaced_;
  own_.insert_or_assign(std::move(name), std::move(command));
}

std::size_t CommandRegistry::size() const { return builtins_->size() + own_.size() - replaced_; }

SlashCommand* CommandRegistry::find(std::string_view name) const {
  if (auto it = own_.find(name); it != own_.end()) return it->second.get();
  if (auto it = builtins_->find(name); it != builtins_->end()) return it->second.get();
  return nullptr;
}

bool CommandRegistry::is_command(std::string_view text) { return text::trim_start(text).starts_with('/'); }

std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view input,
                                                       const CommandContext& ctx) const {
  std::string_view rest = text::trim(input);
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  std::string_view name = rest;
  std::string_view args;
  // "/model a/b" gives the name "model" and the arguments "a/b"; without white space the whole
  // rest is the name and the arguments stay empty.
  if (auto split = text::split_once_whitespace(rest)) {
    name = split->first;
    args = text::trim(split->second);
  }
  SlashCommand* command = find(name);
  if (!command) {
    return CommandOutput{fmt::format("Unknown command: /{}\nType /help for available commands.", name), {}};
  }
  // The caller's context is const, so the listing goes into a copy.
  CommandContext with_listing = ctx;
  with_listing.commands = list_full();
  return command->execute(std::string(args), with_listing);
}

std::vector<CommandInfo> CommandRegistry::list_full() const {
  std::vector<CommandInfo> out;
  out.reserve(size());
  // Both tables are ordered by name: merged, an added command before a built-in one of its name.
  auto own = own_.begin();
  auto builtin = builtins_->begin();
  auto add = [&out](const auto& entry) {
    out.push_back({entry.first, entry.second->description(), entry.second->usage()});
  };
  while (own != own_.end() || builtin != builtins_->end()) {
    if (builtin == builtins_->end() || (own != own_.end() && own->first <= builtin->first)) {
      // Stepping over the hidden built-in here keeps the name from being listed twice.
      if (builtin != builtins_->end() && own->first == builtin->first) ++builtin;
      add(*own++);
    } else {
      add(*builtin++);
    }
  }
  return out;
}

}  // namespace qavo::commands
