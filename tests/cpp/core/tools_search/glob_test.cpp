/*
 * Runs the glob tool over a small fixed tree and compares the whole listing. Matches come one per
 * line in byte order, then a blank line and a count. A pattern that matches nothing is still a
 * success with a text of its own, while a missing or malformed pattern fails. All tests but the
 * last share a fixture that builds the tree afresh for each, and some add links or files to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "search_tool_support.hpp"
#include "tools/builtin/glob.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::GlobTool;

class GlobToolTest : public ::testing::Test {
 protected:
  // The files outside.rs and other/secret.rs lie beside the workspace, not in it, so that climbing
  // patterns and links have something real to reach.
  void SetUp() override {
    for (const char* f :
         {"ws/src/main.rs", "ws/src/Zed.rs", "ws/src/lib/util.rs", "ws/README.md", "ws/docs/guide.md",
          "ws/docs/api.md", "ws/.config.rs", "outside.rs", "other/secret.rs"})
      ws.write(f, "x");
  }
  ToolOutput run(json::Value args) const { return run_tool(GlobTool(), args, ws); }

  TempWorkspace ws;
};

// Byte order puts Zed.rs before lib, since upper case sorts before lower, and a leading dot before
// letters. A star matches such dot names too, and directories are listed and counted like files:
// src/lib is one of the 3 found under src.
TEST_F(GlobToolTest, ListsMatchesRelativeToTheWorkspaceInByteOrder) {
  const std::string base = ws.ws.string();
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {{{"pattern", "**/*.rs"}}, ".config.rs\nsrc/Zed.rs\nsrc/lib/util.rs\nsrc/main.rs\n\n4 file(s) found"},
      {{{"pattern", "*.md"}, {"path", "docs"}}, "docs/api.md\ndocs/guide.md\n\n2 file(s) found"},
      {{{"pattern", "src\\*.rs"}},
       "src/Zed.rs\nsrc/main.rs\n\n2 file(s) found"},  // backslashes are separators
      {{{"pattern", "*"}, {"path", "src"}}, "src/Zed.rs\nsrc/lib\nsrc/main.rs\n\n3 file(s) found"},
      {{{"pattern", base + "/docs/a*.md"}}, "docs/api.md\n\n1 file(s) found"},  // absolute, inside the base
      {{{"pattern", "*.txt"}}, "No files found matching pattern: *.txt"},
      {{{"pattern", "../*.rs"}}, "No files found matching pattern: ../*.rs"},
      {{{"pattern", "../other/*.rs"}}, "No files found matching pattern: ../other/*.rs"},
      {{{"pattern", ws.path().string() + "/*.rs"}},
       "No files found matching pattern: " + ws.path().string() + "/*.rs"},
      {{{"pattern", "*.rs"}, {"path", "../other"}},
       base + "/../other/secret.rs\n\n1 file(s) found"},  // shown in full
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run(c.args);
    EXPECT_TRUE(out.succeeded);
    EXPECT_EQ(out.content, c.content);
    EXPECT_FALSE(out.metadata.has_value());
  }
}

// Only the exact name .git is left out, whether reached through **, by name or by .*; .github,
// which begins alike, stays listed.
TEST_F(GlobToolTest, NeverListsTheRepositoryMetadata) {
  ws.write("ws/.git/config", "x");
  ws.write("ws/.git/hooks/pre-commit.rs", "x");
  ws.write("ws/.github/ci.rs", "x");
  EXPECT_EQ(run({{"pattern", "**/*.rs"}}).content,
            ".config.rs\n.github/ci.rs\nsrc/Zed.rs\nsrc/lib/util.rs\nsrc/main.rs\n\n5 file(s) found");
  EXPECT_EQ(run({{"pattern", ".git/*"}}).content, "No files found matching pattern: .git/*");
  EXPECT_EQ(run({{"pattern", ".*"}}).content, ".config.rs\n.github\n\n2 file(s) found");
}

// Offsets count from 0 in the pattern: in src/[abc the bracket is at 4, in src/a** the first star
// is at 5.
TEST_F(GlobToolTest, RefusesMissingAndInvalidPatterns) {
  const struct {
    json::Value args;
    std::string content;
  } cases[] = {
      {json::Value::object(), "pattern parameter is required"},
      {{{"pattern", 7}}, "pattern parameter is required"},
      {{{"pattern", "src/[abc"}}, "Invalid glob pattern 'src/[abc': unclosed character class at offset 4"},
      {{{"pattern", "src/a**"}},
       "Invalid glob pattern 'src/a**': '**' must be a whole path component at offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolOutput out = run(c.args);
    EXPECT_FALSE(out.succeeded);
    EXPECT_EQ(out.content, c.content);
  }
}

TEST_F(GlobToolTest, FollowsLinksInsideTheWorkspaceOnly) {
  // Relative link targets start from the link's own directory, so loop in src/lib leads to src.
  // One file can then be listed under several paths: util.rs appears three times.
  ws.link("ws/inner", "src/lib");
  ws.link("ws/escape", "../other");
  ws.link("ws/src/lib/loop", "..");
  // Each directory is entered at most once on any way down: "loop" leads
  // back to src, which is already on the way down below src but not below inner.
  const ToolOutput out = run({{"pattern", "**/*.rs"}});
  EXPECT_EQ(
      out.content,
      ".config.rs\ninner/loop/Zed.rs\ninner/loop/lib/util.rs\ninner/loop/main.rs\ninner/util.rs\nsrc/Zed.rs\n"
      "src/lib/util.rs\nsrc/main.rs\n\n8 file(s) found");
  EXPECT_EQ(run({{"pattern", "escape/*"}}).content, "No files found matching pattern: escape/*");
  // A base that leads out through a link finds nothing either.
  EXPECT_EQ(run({{"pattern", "*"}, {"path", "escape"}}).content, "No files found matching pattern: *");
}

// Read as a pattern, w[1]s* would match names starting with w1s and not this directory itself, so
// a.rs would not be found if the workspace path were taken as part of the pattern.
TEST(GlobToolWorkspace, TakesTheWorkspacePathLiterally) {
  TempWorkspace tmp;
  const auto odd = tmp.path() / "w[1]s*";
  std::filesystem::create_directory(odd);
  tmp.write("w[1]s*/a.rs", "x");
  const ToolOutput out = run_in(GlobTool(), {{"pattern", "*.rs"}}, odd);
  EXPECT_EQ(out.content, "a.rs\n\n1 file(s) found");
}

}  // namespace
}  // namespace qavo::tools::testing
