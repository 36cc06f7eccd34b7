// The dispatcher's parsing rules and the texts of the nine built-in commands.
#include <gtest/gtest.h>

#include "commands/builtin_commands.hpp"
#include "commands/command_registry.hpp"

namespace qavo::commands {
namespace {

// The expected texts below are built from these numbers, so changing one here means changing the
// tables too. The tool names hold two plain tools and three prefixed with mcp__, and the server
// counts (git 2, web 1) agree with those names.
CommandContext context() {
  return CommandContext{
      .session_id = "0f1e2d3c-aaaa-4bbb-8ccc-dddddddddddd",
      .workspace = "/ws",
      .model = "anthropic/claude-sonnet",
      .history_len = 5,
      .total_tokens = 1234,
      .total_cost = 0.01234,
      .tool_names = {"read", "bash", "mcp__git__status", "mcp__git__log", "mcp__web__fetch"},
      .mcp_servers = {{"git", 2}, {"web", 1}}};
}

// A new registry is built for each call, so nothing registered or run in one case can reach the
// next.
std::optional<CommandOutput> run(std::string_view input, const CommandContext& ctx = context()) {
  return CommandRegistry().dispatch(input, ctx);
}

TEST(CommandDispatch, WhatCountsAsACommand) {
  struct Case {
    std::string_view input;
    bool is_command;
    bool dispatched;
  };
  // A slash counts when it is the first character after leading blanks, so "hello /help" is plain
  // text. A lone "/" is still a command, with an empty name, and gets an answer.
  for (const Case& c : std::vector<Case>{{"/help", true, true},
                                         {"  \t/help  ", true, true},
                                         {"hello /help", false, false},
                                         {"", false, false},
                                         {"   ", false, false},
                                         {"plain text", false, false},
                                         {"/", true, true}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CommandRegistry::is_command(c.input), c.is_command);
    // Plain text yields no output at all, which lets a caller tell it from a command that failed.
    EXPECT_EQ(run(c.input).has_value(), c.dispatched);
  }
}

TEST(CommandDispatch, UnknownNamesAreAnsweredWithTheHelpPointer) {
  // Names are case sensitive, and the reply repeats the name as typed.
  EXPECT_EQ(run("/HELP")->text, "Unknown command: /HELP\nType /help for available commands.");
  EXPECT_EQ(run("/")->text, "Unknown command: /\nType /help for available commands.");
  // An unknown name still produces an output, so the dereference is valid; it carries text but no
  // action.
  EXPECT_EQ(run("/nope with args")->action, std::nullopt);
}

TEST(CommandDispatch, NameEndsAtWhiteSpaceAndArgumentsAreTrimmed) {
  // A no-break space (U+00A0) is white space too.
  EXPECT_EQ(run("/model\u00a0 openai/gpt-4o  ")->action, CommandAction(SwitchModel{"openai/gpt-4o"}));
  // Trimming touches the ends alone; the spaces between the words of the question stay.
  EXPECT_EQ(run("/btw   where was the error?  ")->action, CommandAction(BtwQuery{"where was the error?"}));
  EXPECT_EQ(run("/btw")->text, "Usage: /btw <question>\nExample: /btw what file was that error in?");
  // Blanks after the name count as no argument, so the usage text is returned and no query is
  // started.
  EXPECT_EQ(run("/btw    ")->action, std::nullopt);
}

// The text is what the user sees, and the action is what the caller has to carry out. Commands
// that merely report leave the action empty.
TEST(BuiltinCommands, TextsAndActions) {
  struct Case {
    std::string_view input;
    std::string text;
    std::optional<CommandAction> action;
  };
  // The cost is shown with four decimals, so 0.01234 becomes $0.0123, and the session id is cut to
  // its first eight bytes. A model without a provider part, such as gpt-4o, gets the usage text
  // and no switch.
  const std::vector<Case> cases{
      {"/compact", "Compacting context... (5 messages, 1234 tokens)", Compact{}},
      {"/clear", "Cleared 5 messages.", ClearHistory{}},
      {"/cost", "Session: 0f1e2d3c\nModel:   anthropic/claude-sonnet\nTokens:  1234\nCost:    $0.0123",
       std::nullopt},
      {"/history", "Messages: 5\nTokens:   1234\nSession:  0f1e2d3c", std::nullopt},
      {"/model", "Current model: anthropic/claude-sonnet", std::nullopt},
      {"/model gpt-4o", "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)",
       std::nullopt},
      {"/model openai/gpt-4o", "Switching model to: openai/gpt-4o", SwitchModel{"openai/gpt-4o"}},
      {"/tools",
       "Tools: 5 total\n\nBuiltin (2):\n  \u2022 read\n  \u2022 bash\n\nMCP (3):\n  \u2022 mcp__git__status\n"
       "  \u2022 mcp__git__log\n  \u2022 mcp__web__fetch",
       std::nullopt},
      {"/mcp",
       "MCP: 2 server(s), 3 tool(s)\n\n  git (2 tools)\n    \u2022 status\n    \u2022 log\n  web (1 tools)\n"
       "    \u2022 fetch",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = run(c.input);
    // Stops here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, c.text);
    EXPECT_EQ(out->action, c.action);
  }
}

TEST(BuiltinCommands, EdgesOfTheListingsAndTheShortId) {
  CommandContext ctx = context();
  // Zero keeps its four decimals, and an id shorter than eight bytes is shown whole.
  ctx.total_cost = 0.0;
  ctx.session_id = "short";
  EXPECT_EQ(run("/cost", ctx)->text,
            "Session: short\nModel:   anthropic/claude-sonnet\nTokens:  1234\nCost:    $0.0000");
  // The eighth byte inside a two-byte character: the id stops before it.
  EXPECT_EQ(short_session_id("abcdefg\u00e9xyz"), "abcdefg");

  // With no plain tool left, the Builtin section disappears instead of showing a zero. The count
  // of 1 comes from the tool names, as the context still lists two servers.
  ctx.tool_names = {"mcp__git__status"};
  EXPECT_EQ(run("/tools", ctx)->text, "Tools: 1 total\n\nMCP (1):\n  \u2022 mcp__git__status");
  ctx.tool_names = {};
  ctx.mcp_servers = {};
  EXPECT_EQ(run("/tools", ctx)->text, "No tools registered.");
  EXPECT_EQ(run("/mcp", ctx)->text, "No MCP servers connected.");
}

// A host command whose output joins its name, arguments and the context's model with colons, so a
// test can read back exactly what the dispatcher passed in.
class Named final : public SlashCommand {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "host " + name_; }
  std::optional<std::string> usage() const override { return "/" + name_ + " <target>"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override {
    return {name_ + ":" + args + ":" + ctx.model, std::nullopt};
  }

 private:
  std::string name_;
};

// Registering under a new name adds an entry, while a name already held replaces the old command:
// nine built-ins plus deploy make ten, and help leaves the count alone.
TEST(CommandRegistryTest, HostCommandsJoinAndReplaceBuiltIns) {
  CommandRegistry registry;
  EXPECT_EQ(registry.size(), 9u);
  registry.register_command(std::make_shared<Named>("deploy"));
  registry.register_command(std::make_shared<Named>("help"));
  EXPECT_EQ(registry.size(), 10u);

  std::vector<std::string> names;
  for (const auto& info : registry.list_full()) names.push_back(info.name);
  // The listing is ordered by name, not by registration, so deploy falls between cost and help.
  EXPECT_EQ(names, (std::vector<std::string>{"btw", "clear", "compact", "cost", "deploy", "help", "history",
                                             "mcp", "model", "tools"}));
  // The replacement answers now, and the built-in help text is gone.
  EXPECT_EQ(registry.dispatch("/help me", context())->text, "help:me:anthropic/claude-sonnet");
  EXPECT_EQ(registry.dispatch("/deploy  prod ", context())->text, "deploy:prod:anthropic/claude-sonnet");
}

TEST(CommandRegistryTest, HelpListsWhatTheRegistryHolds) {
  CommandRegistry registry;
  registry.register_command(std::make_shared<Named>("deploy"));
  // Help is put together from the registry's present contents, so a host command shows up without
  // further steps. A command with a usage string is listed by it, others by their slash and name.
  const std::string help = registry.dispatch("/help", context())->text;
  EXPECT_TRUE(help.starts_with("Available commands:\n")) << help;
  EXPECT_NE(help.find("  /deploy <target> \u2014 host deploy"), std::string::npos) << help;
  EXPECT_NE(help.find("  /clear \u2014 Clear conversation history"), std::string::npos) << help;
  EXPECT_LT(help.find("/clear"), help.find("/deploy"));
}

}  // namespace
}  // namespace qavo::commands
