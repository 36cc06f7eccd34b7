/*
 * Pins down how a MemoryConfig is read from JSON text. One table pairs accepted texts with the
 * record they must produce, the other pairs rejected texts with the exact error message, and both
 * run through json::from_text. Expected records start from a default-constructed config, whose own
 * numbers are checked separately at the end of the first test.
 */
#include "memory/memory_config.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/json/read.hpp"

namespace qavo::memory {
namespace {

TEST(MemoryConfig, ReadsWithDefaults) {
  // Each row names just the fields that differ from a default config, so a changed default does
  // not touch unrelated rows.
  const auto with = [](auto change) {
    MemoryConfig c;
    change(c);
    return c;
  };
  struct Case {
    const char* json;
    MemoryConfig want;
  };
  const std::vector<Case> cases = {
      {"{}", MemoryConfig{}},
      {R"({"relevance": {}, "prunePolicy": null})", MemoryConfig{}},
      {R"({"prunePolicy": {}})", with([](auto& c) {
         // An empty object still counts as present: it gives a policy holding its own defaults,
         // where null leaves the policy absent.
         c.prune_policy = PrunePolicy{90, 0.5f, 0};
       })},
      {R"({"relevance": {"decayDays": 7, "recencyWeight": 0.5}, "maxShortTerm": 1, "maxWorking": 0,
          "pruneIntervalSecs": 60, "prunePolicy": {"maxAgeDays": 1, "minImportanceToKeep": 1, "maxItems": 9}})",
       with([](auto& c) {
         // The middle value is not in the JSON, so 0.7 is the default kept beside the given 7 and
         // 0.5.
         c.relevance = {7, 0.7f, 0.5f};
         c.max_short_term = 1;
         c.max_working = 0;
         c.prune_interval_secs = 60;
         c.prune_policy = PrunePolicy{1, 1.0f, 9};
       })},
      {R"({"max_short_term": 5, "MaxWorking": 5})", MemoryConfig{}},  // other spellings are unknown keys
  };
  for (const Case& c : cases) {
    auto got = json::from_text<MemoryConfig>(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  // The rows above compare with MemoryConfig{} and would pass for any defaults, so the actual
  // numbers are fixed here.
  EXPECT_EQ(MemoryConfig{}.relevance, (RelevanceConfig{30.0f, 0.7f, 0.3f}));
  EXPECT_EQ(MemoryConfig{}.max_short_term, 100u);
  EXPECT_EQ(MemoryConfig{}.max_working, 10u);
  EXPECT_EQ(MemoryConfig{}.prune_interval_secs, 3600u);
}

TEST(MemoryConfig, ReadingFaults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Null is refused for relevance though prunePolicy accepts it. A number of the right kind but
  // outside the range, such as 4294967296 for a u32, is an invalid value; a wrong kind is an
  // invalid type.
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct MemoryConfig"},
      {R"({"relevance": 5})", "invalid type: integer `5`, expected struct RelevanceConfig"},
      {R"({"relevance": null})", "invalid type: null, expected struct RelevanceConfig"},
      {R"({"prunePolicy": true})", "invalid type: boolean `true`, expected struct PrunePolicy"},
      {R"({"prunePolicy": {"maxAgeDays": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"prunePolicy": {"maxAgeDays": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"relevance": {"decayDays": "30"}})", "invalid type: string \"30\", expected f32"},
      {R"({"maxShortTerm": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"maxWorking": 1, "maxWorking": 2})", "duplicate field `maxWorking`"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<MemoryConfig>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace qavo::memory
