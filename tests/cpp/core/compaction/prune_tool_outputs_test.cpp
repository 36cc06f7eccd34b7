/*
 * Tests estimate_tokens() and prune_tool_outputs(), which replaces old tool outputs with a short
 * marker. The cases pin the rule: the outputs must total more than 40000 tokens, the newest are
 * protected until their sum reaches 40000, and the older ones are pruned if together they hold at
 * least 20000. outputs_of() builds a conversation from byte sizes, and result_in() finds an output
 * in it again. When something is pruned, a new conversation is returned and one line is logged;
 * otherwise the result is empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "compaction/compaction.hpp"
#include "conversation_builders.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::compaction {
namespace {

using llm::ContentBlock;
using llm::Message;
using llm::ToolResultContent;
using llm::ToolResultContentField;

constexpr std::size_t kTok = 4;  // bytes per estimated token

// One user message per tool output, each holding a result of that many bytes
// (texts of "x"), with ids "t0", "t1", ... A size of kMarker stands for an
// output pruned earlier.
constexpr std::size_t kMarker = static_cast<std::size_t>(-1);

// The opening text takes index 0, so output i lies in message i + 1; result_in() counts on that
// offset.
Conversation outputs_of(const std::vector<std::size_t>& sizes) {
  Conversation messages{test::text_message("user", "start")};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string content =
        sizes[i] == kMarker ? std::string(kPrunedOutputMarker) : std::string(sizes[i], 'x');
    Message m;
    m.role = "user";
    m.content.push_back(
        ContentBlock::ToolResult{"t" + std::to_string(i), ToolResultContentField(content), std::nullopt});
    messages.push_back(std::move(m));
  }
  return messages;
}

// The pointer from get() is dereferenced unchecked, so the first block of the message must be a
// tool result, as it is in messages from outputs_of().
const ContentBlock::ToolResult& result_in(const Conversation& messages, std::size_t output) {
  return *messages[output + 1].content[0].get<ContentBlock::ToolResult>();
}

TEST(TokenEstimate, IsUtf8BytesOverFourRoundedDown) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abc"), 0u);
  EXPECT_EQ(estimate_tokens("abcd"), 1u);
  EXPECT_EQ(estimate_tokens("\u00e9\u00e9"), 1u);  // two characters, four bytes
  EXPECT_EQ(kPrunedOutputMarker.size(), 60u);
  EXPECT_EQ(estimate_tokens(kPrunedOutputMarker), 15u);
}

// An empty pruned list means that the call must return nothing and log nothing.
struct PruneCase {
  // Also used as the test's name suffix, so it must be unique in the table and, by GoogleTest's
  // rules, hold only letters, digits and underscores.
  const char* name;
  std::vector<std::size_t> sizes;   // bytes of each output, oldest first
  std::vector<std::size_t> pruned;  // indices of the outputs that become the marker
  std::uint64_t tokens_saved = 0;   // the log line's figure when something is pruned
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }

class PruneTable : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneTable, PrunesExactlyTheOutputsBeyondTheProtectedNewest) {
  const PruneCase& c = GetParam();
  const Conversation before = outputs_of(c.sizes);
  trace::CaptureSink logs;
  const std::optional<Conversation> after = prune_tool_outputs(before);

  if (c.pruned.empty()) {
    EXPECT_FALSE(after.has_value());
    EXPECT_TRUE(logs.find("Tool output pruning complete").empty());
    return;
  }
  ASSERT_TRUE(after.has_value());
  // Pruning swaps contents and drops no message. The indexing below needs equal sizes, hence the
  // assertion.
  ASSERT_EQ(after->size(), before.size());
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    const bool pruned = std::find(c.pruned.begin(), c.pruned.end(), i) != c.pruned.end();
    const auto& result = result_in(*after, i);
    EXPECT_EQ(result.tool_use_id, "t" + std::to_string(i));
    // outputs_of() leaves the flag unset, and pruning must not turn that into false.
    EXPECT_FALSE(result.is_error.has_value()) << "output " << i;
    if (pruned) {
      EXPECT_EQ(result.content, ToolResultContentField(std::string(kPrunedOutputMarker))) << "output " << i;
    } else {
      EXPECT_EQ(result, result_in(before, i)) << "output " << i;
    }
  }
  EXPECT_EQ((*after)[0], before[0]);
  const auto lines = logs.find("Tool output pruning complete");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, trace::Level::Info);
  EXPECT_EQ(*lines[0].field("pruned_outputs"), trace::Value(std::uint64_t{c.pruned.size()}));
  // The figure is the estimate of the pruned outputs, without subtracting the marker's own 15
  // tokens: an output of 20000 saves 20000.
  EXPECT_EQ(*lines[0].field("tokens_saved"), trace::Value(c.tokens_saved));
}

// Sizes run from oldest to newest, but protection counts from the newest. With three outputs of
// 30000, the newest brings the sum to 30000, the middle one takes it to 60000 and is still
// protected, and the oldest is pruned. An output of 40000 fills the protection by itself, so an
// older one of 20000 goes and one of 19999 stays. The 3 extra bytes in TotalExactly40000 are lost
// in rounding. The marker case saves 15 + 20000 = 20015.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, PruneTable,
    ::testing::Values(PruneCase{"Empty", {}, {}},
                      PruneCase{"TotalExactly40000", {20000 * kTok, 20000 * kTok + 3}, {}},
                      PruneCase{"OneHugeOutputIsAllProtected", {50000 * kTok}, {}},
                      PruneCase{"TwoHugeOutputsPruneTheOlder", {50000 * kTok, 50000 * kTok}, {0}, 50000},
                      PruneCase{"Above40000ButNothingBeyondTheProtected", {20000 * kTok, 20001 * kTok}, {}},
                      PruneCase{"PrunableJustBelow20000", {19999 * kTok, 40000 * kTok}, {}},
                      PruneCase{"PrunableExactly20000", {20000 * kTok, 40000 * kTok}, {0}, 20000},
                      PruneCase{"TheCandidateCrossing40000StaysProtected",
                                {30000 * kTok, 30000 * kTok, 30000 * kTok},
                                {0},
                                30000},
                      PruneCase{"OutputsUnderFourBytesAreNeitherCountedNorPruned",
                                {3, 50000 * kTok, 3, 50000 * kTok},
                                {1},
                                50000},
                      PruneCase{"AnEarlierMarkerCountsFifteenAndIsPrunedAgain",
                                {kMarker, 20000 * kTok, 40000 * kTok},
                                {0, 1},
                                20015}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PruneToolOutputs, ConversationWithoutToolResultsIsNeverPruned) {
  Conversation messages;
  // Each text is 25000 tokens, 100000 in all, which would be far over the trigger if plain text
  // counted.
  for (int i = 0; i < 4; ++i) messages.push_back(test::text_message("user", std::string(100000, 'y')));
  EXPECT_FALSE(prune_tool_outputs(messages).has_value());
}

// The list form is judged by its text parts alone (joined by line feeds) and
// loses its images too when pruned; the other blocks of the message stay.
TEST(PruneToolOutputs, ListContentIsEstimatedByItsTextAndPrunedWhole) {
  // Taken as text, this data would be 100000 tokens, so an estimate that included images would
  // push even the light conversation over the trigger.
  llm::ImageSource image{"base64", "image/png", std::string(400000, 'A')};
  // The two texts with the line feed between them make 2 x text_bytes + 1 bytes; the odd byte is
  // lost when the estimate rounds down.
  auto list_result = [&](std::string id, std::size_t text_bytes) {
    ToolResultContentField::Parts parts;
    parts.push_back(ToolResultContent::Text{std::string(text_bytes, 'x')});
    parts.push_back(ToolResultContent::Image{image});
    parts.push_back(ToolResultContent::Text{std::string(text_bytes, 'x')});
    return ContentBlock::ToolResult{std::move(id), ToolResultContentField(std::move(parts)), true};
  };

  // Images alone weigh nothing: 2 x 10000 tokens of text (plus a line feed)
  // over two results are far from the trigger.
  Conversation light{test::text_message("user", "go")};
  light.push_back({"user", {list_result("a", 5000 * kTok), list_result("b", 5000 * kTok)}, std::nullopt});
  EXPECT_FALSE(prune_tool_outputs(light).has_value());

  // 2 x 12500 tokens of text + the line feed: 25000 tokens, then 40000 newer.
  Conversation heavy{test::text_message("user", "go")};
  // The total of 65000 passes the trigger. The newer output fills the protected 40000 by itself,
  // which leaves the 25000 of "a" open to pruning, above the minimum of 20000.
  heavy.push_back({"user", {ContentBlock::Text{"note"}, list_result("a", 12500 * kTok)}, std::nullopt});
  heavy.push_back(test::text_message("assistant", "reading more"));
  heavy.push_back(
      {"user",
       {ContentBlock::ToolResult{"b", ToolResultContentField(std::string(40000 * kTok, 'z')), false}},
       std::nullopt});
  trace::CaptureSink logs;
  const auto pruned = prune_tool_outputs(heavy);
  ASSERT_TRUE(pruned.has_value());
  const auto& block = (*pruned)[1].content[1].kind;
  // The list becomes a plain string, while the id and the error flag are kept, so the result still
  // answers its call.
  EXPECT_EQ(std::get<ContentBlock::ToolResult>(block),
            (ContentBlock::ToolResult{"a", ToolResultContentField(std::string(kPrunedOutputMarker)), true}));
  EXPECT_EQ((*pruned)[1].content[0], heavy[1].content[0]);
  EXPECT_EQ((*pruned)[2], heavy[2]);
  EXPECT_EQ((*pruned)[3], heavy[3]);
  const auto lines = logs.find("Tool output pruning complete");
  ASSERT_EQ(lines.size(), 1u);
  // The image goes too but adds nothing to the figure, which is the text estimate alone.
  EXPECT_EQ(*lines[0].field("tokens_saved"), trace::Value(std::uint64_t{25000}));
}

}  // namespace
}  // namespace qavo::compaction
