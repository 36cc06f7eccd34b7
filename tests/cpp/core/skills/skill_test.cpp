// Skill documents read from text and files, and the allowed-tools queries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "skills/skill.hpp"
#include "support/temp_dir.hpp"

namespace qavo::skills {
namespace {

// Checks how skill text becomes a Skill and how its allowed-tools string is then read. Tables of
// cases feed text to the parser and compare the result with a whole Skill, or with an empty
// optional where the document is refused. The file tests add what a path brings: a name taken from
// the file, and separate errors for unreadable and unparsable content. The last tests follow the
// tool list from a single entry to a set of permissions and on to the answer whether a tool may be
// used.
TEST(SkillParse, Documents) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Skill> want;
  };
  // The text is cut at the first two "---", wherever they stand. In "x---name: a---rest---more"
  // the "x" is dropped, "name: a" is the front matter, and "rest---more" is the body, where
  // further fences are plain text.
  const std::vector<Case> cases{
      {"only a name", "---\nname: a\n---\n# A\n", Skill{.name = "a", .content = "# A"}},
      {"a title line before the first fence is ignored", "Title\n---\nname: a\n---\nbody",
       Skill{.name = "a", .content = "body"}},
      {"one fence", "---\nname: a\n", std::nullopt},
      {"no fence", "name: a", std::nullopt},
      {"fences inside a line count too", "x---name: a---rest---more",
       Skill{.name = "a", .content = "rest---more"}},
      {"every field",
       "---\nname: full\ndescription: does things\nallowed-tools: \"read(*), grep(*)\"\n"
       "disable-model-invocation: true\nkind: tool\ntags: [a, b]\nversion: 1.0.0\ncontent: skipped\n---\n\n"
       "  body  \n",
       Skill{.name = "full",
             .description = "does things",
             .allowed_tools = "read(*), grep(*)",
             .disable_model_invocation = true,
             .kind = SkillKind::Tool,
             .tags = {"a", "b"},
             .version = "1.0.0",
             .content = "body"}},
      {"persona, block tags, numeric version",
       "---\nname: p\nkind: persona\ntags:\n  - x\n  - 2\nversion: 2\n---\n",
       Skill{.name = "p", .kind = SkillKind::Persona, .tags = {"x", "2"}, .version = "2"}},
      {"numbers keep their text", "---\nname: 0x1F\nversion: 1.10\ntags: [010, 1e3]\n---\n",
       Skill{.name = "0x1F", .tags = {"010", "1e3"}, .version = "1.10"}},
      {"an unknown kind", "---\nname: a\nkind: agent\n---\n", std::nullopt},
      {"a capitalised kind", "---\nname: a\nkind: Persona\n---\n", std::nullopt},
      {"a duplicate field", "---\nname: a\nname: b\n---\n", std::nullopt},
      {"duplicate keys inside a skipped key", "---\nname: a\nextra:\n  - k: 1\n    k: 2\n    k: 3\n---\nb",
       Skill{.name = "a", .content = "b"}},
      {"a skipped key given twice", "---\nname: a\nother: 1\nother: 2\n---\n", Skill{.name = "a"}},
      {"a mapping for the name", "---\nname: {x: 1}\n---\n", std::nullopt},
      {"a list for allowed-tools", "---\nname: a\nallowed-tools: [read(*)]\n---\n", std::nullopt},
      {"a word for the flag", "---\nname: a\ndisable-model-invocation: maybe\n---\n", std::nullopt},
      {"a quoted flag", "---\nname: a\ndisable-model-invocation: \"true\"\n---\n", std::nullopt},
      {"tags as a scalar", "---\nname: a\ntags: one\n---\n", std::nullopt},
      {"nested tags", "---\nname: a\ntags: [[x]]\n---\n", std::nullopt},
      {"a YAML syntax error", "---\nname: [a\n---\n", std::nullopt},
      {"a front matter that is not a mapping", "---\njust words\n---\nbody", std::nullopt},
      {"an empty front matter", "---\n---\nbody", std::nullopt},
      // The description's "---" ends the front matter early; the rest joins the body.
      {"a fence inside the description", "---\nname: a\ndescription: a: b --- more\n---\nbody", std::nullopt},
      {"a fence inside the description that still reads", "---\nname: a\ndescription: one---\ntwo\n---\nbody",
       Skill{.name = "a", .description = "one", .content = "two\n---\nbody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The comparison covers the whole Skill, so fields a case does not mention are expected to
    // keep their default values.
    EXPECT_EQ(Skill::parse(c.text), c.want);
  }
}

TEST(SkillFromFile, NameFromTheStemAndTheErrors) {
  testing::TempDir dir;
  // Has front matter but no name, so the stem of the file name, "review", fills in. The next file
  // shows that a name of its own takes precedence over the stem.
  dir.write("review.md", "---\ndescription: reviews\n---\nbody");
  dir.write("named.md", "---\nname: own\n---\n");
  dir.write("bad.md", "no front matter");
  // The single byte E9 is "é" in Latin-1 but is not valid UTF-8 when a newline follows. Such a
  // file is expected to give an Io error, not the parse error that bad.md gives.
  dir.write("latin1.md", "---\nname: caf\xe9\n---\n");

  auto review = Skill::from_file(dir / "review.md");
  ASSERT_TRUE(review) << review.error().to_string();
  EXPECT_EQ(review->name, "review");
  EXPECT_EQ(review->description, "reviews");
  EXPECT_EQ(Skill::from_file(dir / "named.md")->name, "own");

  EXPECT_EQ(Skill::from_file(dir / "bad.md").error().to_string(), "Failed to parse skill file");
  auto missing = Skill::from_file(dir / "missing.md");
  // Has to stop the test when a value came back, because the next line reads the error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CodeError::Kind::Io);
  EXPECT_EQ(Skill::from_file(dir / "latin1.md").error().kind(), CodeError::Kind::Io);
}

TEST(ToolPermissionParse, Entries) {
  struct Case {
    std::string_view entry;
    std::optional<ToolPermission> want;
  };
  // The name ends at the first "(" and the pattern at the last ")". So "bash(a(b)c)tail" gives the
  // pattern "a(b)c" and drops "tail", while ")bash(" is refused because its last ")" stands before
  // the "(". Empty parentheses still make a permission, with an empty pattern.
  for (const Case& c : std::vector<Case>{
           {"read(*)", ToolPermission{"read", "*"}},
           {"  grep ( src/** )  ", ToolPermission{"grep", "src/**"}},
           {"bash(git log *)", ToolPermission{"bash", "git log *"}},
           {"read()", ToolPermission{"read", ""}},
           {"bash(a(b)c)tail", ToolPermission{"bash", "a(b)c"}},
           {"bash", std::nullopt},
           {"bash(", std::nullopt},
           {")bash(", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ToolPermission::parse(c.entry), c.want);
  }
}

TEST(SkillAllowedTools, SetsAndQueries) {
  auto with = [](std::optional<std::string> allowed) { return Skill{.name = "s", .allowed_tools = allowed}; };

  // An entry that does not parse, here "bash" without parentheses, is left out and does not spoil
  // the others.
  EXPECT_EQ(with("read(*), grep(*), bash").parse_allowed_tools(),
            (ToolPermissionSet{{"read", "*"}, {"grep", "*"}}));
  // Splitting at the commas gives four pieces: two equal permissions, which the set merges into
  // one, and two blank ones, which are dropped.
  EXPECT_EQ(with("read(*),read(*) , ,").parse_allowed_tools().size(), 1u);
  EXPECT_TRUE(with(std::nullopt).parse_allowed_tools().empty());

  struct Case {
    std::optional<std::string> allowed;
    std::string_view tool;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "write", true},
           {"bash", "write", true},  // nothing parses: no restriction
           {"read(*)", "READ", true},
           {"read(*)", "write", false},
           {"read(src/**)", "read", false},  // only "*" allows at this level
           {"Read(*), grep(*)", "read", true},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " / " + c.allowed.value_or("<none>"));
    EXPECT_EQ(with(c.allowed).is_tool_allowed(c.tool), c.want);
  }
}

}  // namespace
}  // namespace qavo::skills
