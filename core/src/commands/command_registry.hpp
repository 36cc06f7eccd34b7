#pragma once
// CommandRegistry: the commands of one session by exact name, with the
// parser and dispatcher of slash-command prompts. The built-in commands are
// one immutable table shared by every registry; a registry keeps only the
// commands added to it, which go before a built-in one of their name.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/slash_command.hpp"

namespace qavo::commands {

class CommandRegistry {
 public:
  // The nine built-in commands (help, btw, compact, cost, model, clear,
  // history, tools, mcp).
  CommandRegistry();

  // Stores the command under its name, replacing one of that name.
  void register_command(std::shared_ptr<SlashCommand> command);
  // True when the text, leading white space removed, begins with "/".
  static bool is_command(std::string_view text);
  // Nothing when the trimmed input does not begin with "/". Otherwise the
  // name runs to the first white space and the trimmed rest is the
  // arguments; an unknown name answers with the "Unknown command" text.
  std::optional<CommandOutput> dispatch(std::string_view input, const CommandContext& ctx) const;
  // Every command, sorted by name (byte order).
  std::vector<CommandInfo> list_full() const;
  std::size_t size() const;

  using Table = std::map<std::string, std::shared_ptr<SlashCommand>, std::less<>>;

 private:
  SlashCommand* find(std::string_view name) const;

  std::shared_ptr<const Table> builtins_;  // never null
  Table own_;                              // added ones
  std::size_t replaced_ = 0;               // built-ins of own_'s names
};

}  // namespace qavo::commands
