// The built-in commands as one table: each is a name, a description, a
// usage line and a function from (arguments, context) to the output.
#include "commands/builtin_commands.hpp"

#include <string>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"
#include "tool_server_name.hpp"

namespace qavo::commands {

// Keeps at most 8 bytes for display in the cost and history output: "a1b2c3d4-e5f6" shows as
// "a1b2c3d4", and a shorter id stays whole.
std::string_view short_session_id(std::string_view id) { return text::truncate_bytes(id, 8); }

namespace {

using Execute = CommandOutput (*)(const std::string& args, const CommandContext& ctx);

// Adapts one row of the table to the SlashCommand interface, so a command needs only a plain
// function and no class of its own.
class BuiltinCommand final : public SlashCommand {
 public:
  BuiltinCommand(std::string_view name, std::string_view description, std::optional<std::string_view> usage,
                 Execute execute)
      : name_(name), description_(description), usage_(usage), execute_(execute) {}

  std::string name() const override { return std::string(name_); }
  std::string description() const override { return std::string(description_); }
  std::optional<std::string> usage() const override {
    if (!usage_) return std::nullopt;
    return std::string(*usage_);
  }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override {
    return execute_(args, ctx);
  }

 private:
  // Views, not copies: the text must outlive the command, which holds for the string literals that
  // builtin_commands passes.
  std::string_view name_;
  std::string_view description_;
  std::optional<std::string_view> usage_;
  Execute execute_;
};

// For commands that only report. The second field stays empty, whereas btw, compact, model and
// clear use it to tell the caller what to carry out.
CommandOutput text_only(std::string text) { return CommandOutput{std::move(text), std::nullopt}; }

// The session's own commands, one per line: the usage line where there is
// one (it starts with the command), else "/name".
CommandOutput help(const std::string&, const CommandContext& ctx) {
  // Reached when the context lists no commands, so the reply is a plain hint instead of a heading
  // with nothing under it.
  if (ctx.commands.empty()) return text_only("Use /help to see available commands.");
  std::string out = "Available commands:\n";
  for (const CommandInfo& c : ctx.commands) {
    std::string head = c.usage ? *c.usage : "/" + c.name;
    out += fmt::format("\n  {} \u2014 {}", head, c.description);
  }
  return text_only(std::move(out));
}

// Does not answer the question itself. The text is empty and the trimmed question travels in
// BtwQuery; a blank one gets the usage text and no action.
CommandOutput btw(const std::string& args, const CommandContext&) {
  std::string_view question = text::trim(args);
  if (question.empty())
    return text_only("Usage: /btw <question>\nExample: /btw what file was that error in?");
  return CommandOutput{"", BtwQuery{std::string(question)}};
}

// Changes nothing here: the counts are those before compaction, and the Compact action asks the
// caller to do the work.
CommandOutput compact(const std::string&, const CommandContext& ctx) {
  return CommandOutput{
      fmt::format("Compacting context... ({} messages, {} tokens)", ctx.history_len, ctx.total_tokens),
      Compact{}};
}

CommandOutput cost(const std::string&, const CommandContext& ctx) {
  // The cost is rounded to four decimals, so 0.01234 shows as $0.0123.
  return text_only(fmt::format("Session: {}\nModel:   {}\nTokens:  {}\nCost:    ${:.4f}",
                               short_session_id(ctx.session_id), ctx.model, ctx.total_tokens,
                               ctx.total_cost));
}

CommandOutput model(const std::string& args, const CommandContext& ctx) {
  if (args.empty()) return text_only(fmt::format("Current model: {}", ctx.model));
  // A slash is what marks a provider/model pair: "sonnet" gets the usage text, while
  // "anthropic/sonnet" gives a SwitchModel action. Neither name is looked up here.
  if (args.find('/') == std::string::npos) {
    return text_only("Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
  }
  return CommandOutput{fmt::format("Switching model to: {}", args), SwitchModel{args}};
}

// The message reports the length the history had when the context was filled; the clearing itself
// is left to whoever handles ClearHistory.
CommandOutput clear(const std::string&, const CommandContext& ctx) {
  return CommandOutput{fmt::format("Cleared {} messages.", ctx.history_len), ClearHistory{}};
}

CommandOutput history(const std::string&, const CommandContext& ctx) {
  return text_only(fmt::format("Messages: {}\nTokens:   {}\nSession:  {}", ctx.history_len, ctx.total_tokens,
                               short_session_id(ctx.session_id)));
}

CommandOutput tools(const std::string&, const CommandContext& ctx) {
  if (ctx.tool_names.empty()) return text_only("No tools registered.");
  std::vector<std::string_view> builtin;
  std::vector<std::string_view> mcp;
  // Splits the names into two groups of views into ctx.tool_names, each keeping the context's
  // order. The context outlives the call, so nothing needs copying.
  for (const std::string& name : ctx.tool_names) (is_tool_server_name(name) ? mcp : builtin).push_back(name);
  std::string out = fmt::format("Tools: {} total\n", ctx.tool_names.size());
  auto section = [&out](std::string_view title, const std::vector<std::string_view>& names) {
    // An empty group gets no heading, so a session with only built-in tools shows no "MCP (0)".
    if (names.empty()) return;
    out += fmt::format("\n{} ({}):\n", title, names.size());
    for (std::string_view name : names) out += fmt::format("  \u2022 {}\n", name);
  };
  section("Builtin", builtin);
  section("MCP", mcp);
  // Each name ends with a line feed, so the last one is trimmed off.
  return text_only(std::string(text::trim_end(out)));
}

CommandOutput mcp(const std::string&, const CommandContext& ctx) {
  if (ctx.mcp_servers.empty()) return text_only("No MCP servers connected.");
  std::uint64_t total = 0;
  // Summed from the counts reported per server, not from the names listed below: servers with 3
  // and 4 tools give "2 server(s), 7 tool(s)", even if fewer names match.
  for (const auto& [server, count] : ctx.mcp_servers) total += count;
  std::string out = fmt::format("MCP: {} server(s), {} tool(s)\n", ctx.mcp_servers.size(), total);
  for (const auto& [server, count] : ctx.mcp_servers) {
    out += fmt::format("\n  {} ({} tools)", server, count);
    const std::string prefix = tool_server_prefix(server);
    for (const std::string& name : ctx.tool_names) {
      // The prefix ties a tool to its server and is cut off for display, as the server's name
      // already heads the group. A server without matching names still gets its heading line.
      if (name.starts_with(prefix))
        out += fmt::format("\n    \u2022 {}", std::string_view(name).substr(prefix.size()));
    }
  }
  return text_only(std::move(out));
}

}  // namespace

// Makes new command objects on each call, in the order of the table. Adding a command takes a
// function with the Execute signature and one row here.
std::vector<std::shared_ptr<SlashCommand>> builtin_commands() {
  // The declared return type turns each BuiltinCommand pointer into the interface pointer that the
  // vector holds.
  auto make = [](std::string_view name, std::string_view description, std::optional<std::string_view> usage,
                 Execute execute) -> std::shared_ptr<SlashCommand> {
    return std::make_shared<BuiltinCommand>(name, description, usage, execute);
  };
  return {
      make("help", "List available commands", std::nullopt, help),
      make("btw", "Ask a side question without affecting conversation history", "/btw <question>", btw),
      make("compact", "Manually trigger context compaction", std::nullopt, compact),
      make("cost", "Show token usage and estimated cost", std::nullopt, cost),
      make("model", "Show or switch the current model", "/model [provider/model]", model),
      make("clear", "Clear conversation history", std::nullopt, clear),
      make("history", "Show conversation stats", std::nullopt, history),
      make("tools", "List registered tools", std::nullopt, tools),
      make("mcp", "List connected MCP servers and their tools", std::nullopt, mcp),
  };
}

}  // namespace qavo::commands
