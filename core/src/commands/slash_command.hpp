#pragma once
// Slash commands: a prompt that begins with "/" is answered by the session
// itself, without a model turn. A command only describes what should happen:
// it returns text and, for a few commands, an action that the session carries
// out (compacting, clearing the history, switching the model, a side question).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qavo::commands {

// One command as a listing shows it.
struct CommandInfo {
  std::string name;
  std::string description;
  std::optional<std::string> usage;

  friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

// The snapshot of the session a command sees, built for every dispatch.
struct CommandContext {
  std::string session_id{};
  std::string workspace{};  // display form of the workspace path
  std::string model{};      // "provider/model"
  std::uint64_t history_len = 0;
  std::uint64_t total_tokens = 0;                                    // spent by the session so far
  double total_cost = 0.0;                                           // US dollars spent so far
  std::vector<std::string> tool_names{};                             // offered tools, "mcp__" ones included
  std::vector<std::pair<std::string, std::uint64_t>> mcp_servers{};  // (server, tool count), sorted
  // Every registered command, sorted by name; the registry fills it on
  // dispatch, so that help can list what this session holds.
  std::vector<CommandInfo> commands{};
};

struct Compact {
  friend bool operator==(const Compact&, const Compact&) = default;
};
struct ClearHistory {
  friend bool operator==(const ClearHistory&, const ClearHistory&) = default;
};
struct SwitchModel {
  std::string model;  // "provider/model" as typed
  friend bool operator==(const SwitchModel&, const SwitchModel&) = default;
};
struct BtwQuery {
  std::string question;  // trimmed, never empty
  friend bool operator==(const BtwQuery&, const BtwQuery&) = default;
};
// What a command asks of the session.
using CommandAction = std::variant<Compact, ClearHistory, SwitchModel, BtwQuery>;

struct CommandOutput {
  std::string text;  // shown to the user
  std::optional<CommandAction> action;

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// One command. Stateless apart from what it holds from construction, shared
// by reference count; `execute` runs synchronously under the registry's lock,
// so it must not call back into the registry.
class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  // The word after "/".
  virtual std::string name() const = 0;
  // One line for listings.
  virtual std::string description() const = 0;
  virtual std::optional<std::string> usage() const { return std::nullopt; }
  virtual CommandOutput execute(const std::string& args, const CommandContext& ctx) = 0;
};

}  // namespace qavo::commands
