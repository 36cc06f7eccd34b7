/*
 * Holds the default system prompt and the slot builder to one golden text file. The constants are
 * compared with the file first; the expected results for build are then cut out of the same text,
 * so a change of prompt wording needs the file, the constants and the literals here changed
 * together. The slots replace or extend parts of the default in a fixed order: role at the start,
 * then the body, response format, guidelines and extra.
 */
#include "prompts/system_prompt_slots.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "prompts/default_prompt.hpp"

namespace qavo {
namespace {

// Opened in binary mode so that line ends reach the byte-for-byte comparison untranslated. The
// check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a
// missing file therefore yields an empty string.
std::string golden_prompt() {
  std::ifstream in(QAVO_PROMPTS_GOLDEN_DIR "/default_system_prompt.txt", std::ios::binary);
  EXPECT_TRUE(in.good()) << "golden file missing";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Steps on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kIntro =
    "You are QAVO Code, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n";
// Starts with the period that closes the role sentence and, unlike kIntro, has no final line feed,
// because the text that follows it brings its own.
const std::string kRoleTail =
    ". You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.";

TEST(DefaultPrompt, MatchesTheGoldenTextByteForByte) {
  const std::string golden = golden_prompt();
  EXPECT_EQ(prompts::DEFAULT_SYSTEM_PROMPT, golden);
  EXPECT_EQ(prompts::DEFAULT_INTRO, kIntro);
  EXPECT_TRUE(golden.starts_with(prompts::DEFAULT_INTRO));

  const std::size_t format_at = golden.find("## Response Format\n");
  ASSERT_NE(format_at, std::string::npos);
  // The response format is the last section, so the rest of the golden text from its heading on
  // must equal the constant.
  EXPECT_EQ(prompts::DEFAULT_RESPONSE_FORMAT, golden.substr(format_at));
  EXPECT_TRUE(
      prompts::DEFAULT_RESPONSE_FORMAT.starts_with("## Response Format\n\n- **Before every tool call:**"));
  EXPECT_TRUE(prompts::DEFAULT_RESPONSE_FORMAT.ends_with("ask a single, specific question.\n"));
}

TEST(SystemPromptSlots, BuildPlacesEachSlot) {
  const std::string golden = golden_prompt();
  // Drops the final line feed, which build does not write when no slot is set.
  const std::string trimmed = golden.substr(0, golden.size() - 1);
  const std::string after_intro = trimmed.substr(kIntro.size());  // starts "\n## Core Behaviour"
  // The core text once the response format is removed, trailing blank line trimmed.
  const std::string without_format = golden.substr(0, golden.find("\n\n## Response Format"));
  // If the heading were not found, substr would return the whole text; this stops the test before
  // wrong expectations are built from it.
  ASSERT_TRUE(without_format.ends_with("not what you plan to do."));

  // Absent differs from an empty string: an empty slot still replaces its part or writes its
  // heading or separator.
  const std::optional<std::string> no;
  struct Case {
    const char* name;
    std::optional<std::string> role, guidelines, response_style, extra;
    std::string expected;
  };
  // Trailing periods of a role are cut and kRoleTail supplies one, so "a careful reviewer..." ends
  // in a single period. In "v1.2 bot. " the last character is a space, so nothing is cut and the
  // result reads "v1.2 bot. . You operate".
  const std::vector<Case> cases = {
      {"none", no, no, no, no, trimmed},
      {"role with three periods", "a careful reviewer...", no, no, no,
       "a careful reviewer" + kRoleTail + after_intro},
      {"role without period", "You are Bot", no, no, no, "You are Bot" + kRoleTail + after_intro},
      {"trailing space stops the trim", "v1.2 bot. ", no, no, no, "v1.2 bot. " + kRoleTail + after_intro},
      {"empty role is present", "", no, no, no, kRoleTail + after_intro},
      {"response style keeps its line feeds", no, no, "Be terse.\n\n", no,
       without_format + "\n\n## Response Format\n\nBe terse.\n\n"},
      {"empty response style is present", no, no, "", no, without_format + "\n\n## Response Format\n\n"},
      {"guidelines", no, "- no tabs\n", no, no, trimmed + "\n\n## Guidelines\n\n- no tabs\n"},
      {"extra", no, no, no, "Speak French.", trimmed + "\n\nSpeak French."},
      {"empty extra is present", no, no, no, "", trimmed + "\n\n"},
      {"all four", "R.", "G", "S", "E",
       "R" + kRoleTail + without_format.substr(kIntro.size()) +
           "\n\n## Response Format\n\nS\n\n## Guidelines\n\nG\n\nE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemPromptSlots slots;
    slots.role = c.role;
    slots.guidelines = c.guidelines;
    slots.response_style = c.response_style;
    slots.extra = c.extra;
    EXPECT_EQ(SystemPromptSlots::build(slots), c.expected);
  }
}

TEST(SystemPromptSlots, CustomResponseStyleReplacesTheBuiltInSection) {
  SystemPromptSlots slots;
  slots.response_style = "Answer in haiku.";
  const std::string prompt = SystemPromptSlots::build(slots);
  // One heading means the custom section took the place of the built-in one and was not added
  // beside it.
  EXPECT_EQ(count(prompt, "## Response Format"), 1u);
  EXPECT_EQ(prompt.find("**Before every tool call:**"), std::string::npos);
  EXPECT_LT(prompt.find("## Completion Criteria"), prompt.find("## Response Format"));
  EXPECT_TRUE(prompt.ends_with("## Response Format\n\nAnswer in haiku."));
}

TEST(SystemPromptSlots, RoleSentenceIsFollowedByOneLineFeed) {
  SystemPromptSlots slots;
  slots.role = "You are Ada";
  const std::string prompt = SystemPromptSlots::build(slots);
  EXPECT_TRUE(prompt.starts_with("You are Ada. You operate in an agentic loop: you\nthink,"));
  // The role sentence ends without a line feed and the body begins with one, so a single line feed
  // separates them, with no blank line.
  EXPECT_NE(prompt.find("fully complete.\n## Core Behaviour"), std::string::npos);
  EXPECT_EQ(prompt.find("QAVO Code"), std::string::npos);
}

}  // namespace
}  // namespace qavo
