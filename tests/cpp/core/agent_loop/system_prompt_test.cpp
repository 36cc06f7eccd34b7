// The context-augmented system prompt: tool-server tools, the project
// paragraph chosen by marker files, and the context results.
#include <fstream>

#include <gtest/gtest.h>

#include "agent/project_markers.hpp"
#include "agent/run_state.hpp"
#include "loop_fixture.hpp"

namespace qavo::testing {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a name such as "Makefile/inner" leaves a directory
// called Makefile. The temporary stream is closed at the end of its statement, so the file exists
// on return.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(ProjectMarkers, TheFirstMatchingRowWins) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> label;
  };
  // The order of the table's rows decides, not the order of the files in a case: Cargo.toml with
  // App.sln gives C#, so that row is tested before Rust. Suffixes match case-sensitively and only
  // directly in the workspace folder, hence nothing for App.CSPROJ and Go for sub/App.csproj with
  // go.mod.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"Cargo.toml", "package.json", "Makefile"}, "Rust"},
      {{"Cargo.toml", "App.sln"}, "C# / .NET"},
      {{".csproj"}, "C# / .NET"},
      {{"App.CSPROJ"}, std::nullopt},
      {{"sub/App.csproj", "go.mod"}, "Go"},
      {{"build.gradle.kts"}, "Kotlin / Gradle"},
      {{"build.gradle.kts", "build.gradle"}, "Java / Gradle"},
      {{"setup.py", "requirements.txt"}, "Python"},
      {{"Makefile/inner"}, "C / C++ (or generic)"},  // a directory named Makefile counts
      {{"CMakeLists.txt", "pom.xml"}, "Java / Maven"},
      {{"README.md"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, or markers of earlier cases would still match.
    TempDir dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    auto row = agent::detect_project(dir.path());
    SCOPED_TRACE(c.files.empty() ? std::string("(empty)") : c.files[0]);
    EXPECT_EQ(row ? std::optional<std::string>(std::string(row->label)) : std::nullopt, c.label);
  }
  EXPECT_FALSE(agent::detect_project("/nonexistent/qavo/workspace"));

  TempDir dangling;
  // A marker must really exist: a link whose target is missing does not count.
  fs::create_symlink(dangling.path() / "missing", dangling.path() / "Cargo.toml");
  EXPECT_FALSE(agent::detect_project(dangling.path()));
}

TEST(ProjectMarkers, ParagraphText) {
  // Index 6 is the Go row. Inserting a row before it shifts the index and breaks this test.
  EXPECT_EQ(
      agent::project_paragraph(agent::kProjectMarkers[6]),
      "## Project Context\n\nThis is a **Go** project. Use `go build ./...` and `go test ./...`. Follow "
      "standard Go project layout. Use `gofmt` for formatting.");
}

class SystemPromptTest : public LoopTest {};

TEST_F(SystemPromptTest, AugmentedPromptSections) {
  // The four names probe the prefix: "mcp__" alone is enough to be listed, a single underscore is
  // not. The list is sorted by name, so zed, added first, comes last.
  add_tool("mcp__srv__zed", answers(""));
  add_tool("mcp__srv__abc", answers(""));
  add_tool("mcp__", answers(""));
  add_tool("mcp_single", answers(""));
  touch(workspace.path() / "Cargo.toml");
  const std::string slots = SystemPromptSlots::build({});
  const std::string tools =
      "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them when the "
      "task "
      "requires external capabilities beyond the built-in tools:\n\n- `mcp__` \u2014 test tool mcp__\n"
      "- `mcp__srv__abc` \u2014 test tool mcp__srv__abc\n- `mcp__srv__zed` \u2014 test tool mcp__srv__zed";
  const std::string project = agent::project_paragraph(agent::kProjectMarkers[1]);

  auto loop = make_loop();
  EXPECT_EQ(loop.build_augmented_system_prompt({}), slots + "\n\n" + tools + "\n\n" + project);

  ContextResult r;
  r.items.push_back(ContextItem{"1", "one", std::nullopt, {}, ContextType::Memory});
  r.items.push_back(ContextItem{"2", "two", std::string("s"), {}, ContextType::Skill});
  // The same result passed twice is rendered twice; the sections are not merged.
  EXPECT_EQ(loop.build_augmented_system_prompt({r, r}),
            slots + "\n\n" + tools + "\n\n" + project + "\n\n" + r.to_xml() + "\n\n" + r.to_xml());

  loop_config.prompt_slots.edit().guidelines = "";  // set, though empty: no project paragraph
  const auto edited = make_loop();
  // Cargo.toml is still in the workspace, so the missing project paragraph is due to the edited
  // slot alone.
  EXPECT_EQ(edited.build_augmented_system_prompt({}),
            SystemPromptSlots::build(edited.config.prompt_slots) + "\n\n" + tools);
}

// The tool and the marker file are both present, yet neither reaches the request: augmentation
// plays no part in a run without context providers.
TEST_F(SystemPromptTest, WithoutProvidersTheRunUsesTheSlotText) {
  add_tool("mcp__srv__abc", answers(""));
  touch(workspace.path() / "Cargo.toml");
  client->push(reply_step(text_reply("Finished.")));
  ASSERT_TRUE(run("go").result);
  EXPECT_EQ(client->requests().at(0).system, SystemPromptSlots::build({}));
}

TEST(MergeSystemPrompt, MemorySectionGoesBeforeTheContextSections) {
  using agent::detail::merge_system_prompt;
  EXPECT_EQ(merge_system_prompt("S", "S", "S"), "S");
  EXPECT_EQ(merge_system_prompt("S", "S\n\nM", "S"), "S\n\nM");
  EXPECT_EQ(merge_system_prompt("S", "S", "S\n\nC"), "S\n\nC");
  // Only the leading base text is taken off the third argument. "S\n\nC S" becomes "\n\nC S",
  // which is added to "S\n\nM"; the later S inside the context must survive.
  EXPECT_EQ(merge_system_prompt("S", "S\n\nM", "S\n\nC S"), "S\n\nM\n\nC S");
}

}  // namespace
}  // namespace qavo::testing
