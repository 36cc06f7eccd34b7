// The tool table, name by name, and the readers that answer from it: the
// lane, the snapshot path of the file history, the write batch's tests and
// whether a queued call may be retried.
#include "protocol/tool_facts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "tools/file_history.hpp"

namespace qavo::protocol {
namespace {

// Compares one table with tool_facts and with the functions that answer from it, so a changed fact
// shows up at each place that uses it.
TEST(ToolFacts, EveryNameAsTheFourReadersHadIt) {
  constexpr auto Q = SessionLane::Query;
  constexpr auto E = SessionLane::Execute;
  struct Case {
    std::string name;
    SessionLane lane;
    std::optional<std::string> path_argument;
    bool changes_files;
    bool parallel_write;
    bool changes_state;
  };
  // The columns are independent. agentic_search runs in the Execute lane yet changes no state, and
  // read has a path argument yet changes no files. Names the table lacks get the cautious answer:
  // Execute lane, no path, and a change of state assumed.
  const std::vector<Case> cases = {
      {"read", Q, "file_path", false, false, false},
      {"write", E, "file_path", true, false, true},
      {"edit", E, "file_path", true, false, true},
      {"patch", E, "file_path", true, false, true},
      {"ls", Q, "path", false, false, false},
      {"grep", Q, "path", false, false, false},
      {"glob", Q, "path", false, false, false},
      {"list_files", Q, std::nullopt, false, false, false},
      {"search", Q, std::nullopt, false, false, false},
      {"web_fetch", Q, std::nullopt, false, false, false},
      {"web_search", Q, std::nullopt, false, false, false},
      {"agentic_search", E, std::nullopt, false, false, false},
      {"agentic_parse", E, "path", false, false, false},
      {"edit_file", E, std::nullopt, false, true, true},
      {"write_file", E, std::nullopt, false, true, true},
      {"create_file", E, std::nullopt, false, true, true},
      {"append_to_file", E, std::nullopt, false, true, true},
      {"replace_in_file", E, std::nullopt, false, true, true},
      // Names the table lacks, close ones among them: exact and case-sensitive.
      {"bash", E, std::nullopt, false, false, true},
      {"git_worktree", E, std::nullopt, false, false, true},
      {"", E, std::nullopt, false, false, true},
      {"Read", E, std::nullopt, false, false, true},
      {"read ", E, std::nullopt, false, false, true},
      {"Write_File", E, std::nullopt, false, false, true},
      {"mcp__fs__write", E, std::nullopt, false, false, true},
  };
  // Both keys are present with different values, so a reader that picks the wrong one returns the
  // wrong file name.
  const json::Value args = {{"file_path", "f.txt"}, {"path", "p.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolFacts facts = tool_facts(c.name);
    EXPECT_EQ(facts.lane, c.lane);
    EXPECT_EQ(facts.path_argument, c.path_argument);
    EXPECT_EQ(facts.changes_files, c.changes_files);
    EXPECT_EQ(facts.parallel_write, c.parallel_write);
    EXPECT_EQ(facts.changes_state, c.changes_state);
    EXPECT_EQ(call_changes_state(c.name, args), c.changes_state);

    EXPECT_EQ(from_tool_name(c.name), c.lane);
    // A path comes back for tools that change files and for no others: write gives "f.txt", while
    // read gives nothing although it has the same argument. The edit_file group gives nothing
    // either, since its changes_files is false.
    EXPECT_EQ(tools::extract_file_path(c.name, args),
              c.changes_files ? std::optional<std::string>("f.txt") : std::nullopt);
    EXPECT_EQ(agent::AgentLoop::is_parallel_safe_write(c.name), c.parallel_write);
  }
  // A write batch names its files in "path", whatever the tool.
  EXPECT_EQ(agent::AgentLoop::extract_write_path(args), "p.txt");
}

// What a permission rule matches, found with the name in any case; every
// other reader keeps to the exact name.
TEST(ToolFacts, PermissionKeysAreFoundInAnyCase) {
  using K = PermissionKey;
  struct Case {
    std::string name;
    K key;
    std::string argument;
  };
  // The key says what a rule is matched against and the argument names the field it is taken from.
  // For glob that is "pattern", whereas its path argument in the table above is "path". An
  // unlisted name falls back to the whole arguments with an empty field name; "bash " is one,
  // since ignoring case does not trim spaces.
  const std::vector<Case> cases = {
      {"bash", K::Command, "command"},
      {"Bash", K::Command, "command"},
      {"read", K::Path, "file_path"},
      {"WRITE", K::Path, "file_path"},
      {"Edit", K::Path, "file_path"},
      {"patch", K::Path, "file_path"},
      {"glob", K::Path, "pattern"},
      {"ls", K::Path, "path"},
      {"Grep", K::GrepPatternAndPath, "path"},
      {"agentic_parse", K::Path, "path"},
      {"web_fetch", K::WholeArguments, ""},
      {"mcp__fs__read", K::WholeArguments, ""},
      {"bash ", K::WholeArguments, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolFacts facts = tool_facts(c.name, NameMatch::IgnoringAsciiCase);
    EXPECT_EQ(facts.permission_key, c.key);
    EXPECT_EQ(facts.permission_argument, c.argument);
  }
  // Exact matching is the default, so "Bash" counts as unknown here although the loop found it. In
  // the same way "READ" gets the Execute lane, and the Query lane once case is ignored.
  EXPECT_EQ(tool_facts("Bash").permission_key, K::WholeArguments);
  EXPECT_EQ(tool_facts("READ").lane, SessionLane::Execute);
  EXPECT_EQ(tool_facts("READ", NameMatch::IgnoringAsciiCase).lane, SessionLane::Query);
}

// A batch is judged by what it would run, down through nested batches; one invocation that may
// change state is enough.
TEST(ToolFacts, ABatchChangesStateWhenAnyOfItsInvocationsMay) {
  // Wraps a list of invocations into the arguments of a batch call, and its result can serve as
  // the args of a batch inside another.
  const auto batch_of = [](std::vector<json::Value> invocations) {
    return json::Value{{"invocations", json::Value(std::move(invocations))}};
  };
  const json::Value read = {{"tool", "read"}, {"args", {{"file_path", "a"}}}};
  const json::Value grep = {{"tool", "grep"}, {"args", {{"pattern", "x"}}}};
  const json::Value bash = {{"tool", "bash"}, {"args", {{"command", "touch x"}}}};
  // No table entry says what this tool does, so it has to count as changing state.
  const json::Value unknown = {{"tool", "mcp__fs__write"}, {"args", json::Value::object()}};
  struct Case {
    const char* label;
    json::Value args;
    bool changes_state;
  };
  // In the nested write case the outer batch holds a batch, which holds write; write changes
  // state, so the answer is true at both levels. With read in its place both levels give false. A
  // missing tool name, or one that is a number such as 3, makes an invocation that cannot run and
  // does not count.
  const std::vector<Case> cases = {
      {"read-only", batch_of({read, grep}), false},
      {"one shell command", batch_of({read, bash}), true},
      {"a tool of unknown effect", batch_of({unknown}), true},
      {"a nested batch holding a write",
       batch_of({{{"tool", "batch"}, {"args", batch_of({{{"tool", "write"}, {"args", {}}}})}}}), true},
      {"a nested read-only batch", batch_of({{{"tool", "batch"}, {"args", batch_of({read})}}}), false},
      // These run nothing, so nothing can happen twice.
      {"no tool name", batch_of({{{"args", {}}}, {{"tool", 3}, {"args", {}}}}), false},
      {"no invocations", json::Value::object(), false},
      {"invocations not a list", json::Value{{"invocations", "bash"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(call_changes_state("batch", c.args), c.changes_state) << c.label;
}

}  // namespace
}  // namespace qavo::protocol
