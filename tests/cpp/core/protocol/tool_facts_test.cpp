// The tool table, name by name, and the readers that answer from it: the
// lane, the snapshot path of the file history and the write batch's tests.
#include "protocol/tool_facts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "tools/file_history.hpp"

namespace qavo::protocol {
namespace {

TEST(ToolFacts, EveryNameAsTheFourReadersHadIt) {
  constexpr auto Q = SessionLane::Query;
  constexpr auto E = SessionLane::Execute;
  struct Case {
    std::string name;
    SessionLane lane;
    std::optional<std::string> path_argument;
    bool changes_files;
    bool parallel_write;
  };
  const std::vector<Case> cases = {
      {"read", Q, "file_path", false, false},
      {"write", E, "file_path", true, false},
      {"edit", E, "file_path", true, false},
      {"patch", E, "file_path", true, false},
      {"ls", Q, "path", false, false},
      {"grep", Q, "path", false, false},
      {"glob", Q, "path", false, false},
      {"list_files", Q, std::nullopt, false, false},
      {"search", Q, std::nullopt, false, false},
      {"web_fetch", Q, std::nullopt, false, false},
      {"web_search", Q, std::nullopt, false, false},
      {"edit_file", E, std::nullopt, false, true},
      {"write_file", E, std::nullopt, false, true},
      {"create_file", E, std::nullopt, false, true},
      {"append_to_file", E, std::nullopt, false, true},
      {"replace_in_file", E, std::nullopt, false, true},
      // Names the table lacks, close ones among them: exact and case-sensitive.
      {"bash", E, std::nullopt, false, false},
      {"", E, std::nullopt, false, false},
      {"Read", E, std::nullopt, false, false},
      {"read ", E, std::nullopt, false, false},
      {"Write_File", E, std::nullopt, false, false},
      {"mcp__fs__write", E, std::nullopt, false, false},
  };
  const json::Value args = {{"file_path", "f.txt"}, {"path", "p.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolFacts facts = tool_facts(c.name);
    EXPECT_EQ(facts.lane, c.lane);
    EXPECT_EQ(facts.path_argument, c.path_argument);
    EXPECT_EQ(facts.changes_files, c.changes_files);
    EXPECT_EQ(facts.parallel_write, c.parallel_write);

    EXPECT_EQ(from_tool_name(c.name), c.lane);
    EXPECT_EQ(tools::extract_file_path(c.name, args),
              c.changes_files ? std::optional<std::string>("f.txt") : std::nullopt);
    EXPECT_EQ(agent::AgentLoop::is_parallel_safe_write(c.name), c.parallel_write);
  }
  // A write batch names its files in "path", whatever the tool.
  EXPECT_EQ(agent::AgentLoop::extract_write_path(args), "p.txt");
}

}  // namespace
}  // namespace qavo::protocol
