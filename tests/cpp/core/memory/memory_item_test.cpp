// Memory records: the JSON forms, the builders and the relevance score.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "memory/memory_item.hpp"
#include "platform/json/record.hpp"

namespace qavo::memory {
namespace {

using std::chrono::seconds;

// Checks the memory records without a store or a runtime: items are made by create and the
// builders, written with json::dump, read back with json::from_text and scored against a given
// time. Index entries are derived from items through IndexEntry::from, and both must give the same
// score. Scores are taken at this fixed time, so no expected value depends on the wall clock.
const ids::SysTime kNow{seconds(1'700'000'000)};

TEST(MemoryItem, NewItemWritesTheNineKeysInOrder) {
  MemoryItem item = MemoryItem::create("Hello");
  // 1'705'314'600 seconds is 2024-01-15T10:30:00 UTC, and the extra 120 milliseconds must appear
  // as ".120". The id is generated, so the expected text takes it from the item.
  item.timestamp = ids::SysTime{seconds(1'705'314'600) + std::chrono::milliseconds(120)};
  const std::string text = json::dump(item);
  EXPECT_EQ(text,
            "{\"id\":\"" + item.id +
                "\",\"content\":\"Hello\",\"timestamp\":\"2024-01-15T10:30:00.120Z\",\"importance\":0.5,"
                "\"tags\":[],\"memory_type\":\"episodic\",\"metadata\":{},\"access_count\":0,"
                "\"last_accessed\":null}");
  EXPECT_EQ(item.id.size(), 36u);
  // create fills the lower-cased content, yet it is not among the keys written above.
  EXPECT_EQ(item.content_lower, "hello");
}

TEST(MemoryItem, ImportanceIsWrittenAsTheShortestF32Text) {
  MemoryItem item = MemoryItem::create("x").with_importance(0.8f);
  // Widened to a double, 0.8f would print as 0.800000011920929; the comma in the searched text
  // pins where the digits end.
  EXPECT_NE(json::dump(item).find("\"importance\":0.8,"), std::string::npos);
  item.importance = 1.0f;
  EXPECT_NE(json::dump(item).find("\"importance\":1.0,"), std::string::npos);
  auto back = json::from_text<MemoryItem>(json::dump(MemoryItem::create("y").with_importance(0.3f)));
  ASSERT_TRUE(back) << back.error().to_string();
  // Exact equality is intended: the short text must read back to the very same float.
  EXPECT_EQ(back->importance, 0.3f);
}

TEST(MemoryItem, Reading) {
  // Left without a closing brace so that each case can append its own remaining fields. 12:30 at
  // +02:00 is 10:30 UTC, the time checked below.
  const std::string base =
      R"("id":"a","content":"c","timestamp":"2024-01-15T12:30:00+02:00","importance":0.5,"tags":["t","t"],)"
      R"("metadata":{"k":"v"})";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The readable cases show that memory_type may also be an object with a null value, that
  // last_accessed may be null or absent, and that unknown keys are ignored. The others show that
  // access_count is required, variant names are case-sensitive and a repeated key is refused.
  const Case cases[] = {
      {"{" + base + R"(,"memory_type":"semantic","access_count":3})", ""},
      {"{" + base + R"(,"memory_type":{"working":null},"access_count":3,"last_accessed":null,"extra":1})",
       ""},
      {"{" + base + R"(,"memory_type":"episodic"})", "missing field `access_count`"},
      {"{" + base + R"(,"memory_type":"Episodic","access_count":0})", "unknown variant `Episodic`"},
      {"{" + base + R"(,"memory_type":"episodic","access_count":0,"access_count":1})",
       "duplicate field `access_count`"},
      {"5", "expected struct MemoryItem"},
  };
  for (const auto& c : cases) {
    auto item = json::from_text<MemoryItem>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(item) << c.text << ": " << item.error().to_string();
      EXPECT_EQ(item->timestamp, ids::SysTime{seconds(1'705'314'600)}) << "the offset is taken to UTC";
      EXPECT_EQ(item->tags, (std::vector<std::string>{"t", "t"}));
      EXPECT_FALSE(item->last_accessed);
      EXPECT_TRUE(item->content_lower.empty()) << "derived, not read";
    } else {
      ASSERT_FALSE(item) << c.text;
      EXPECT_NE(item.error().to_string().find(c.error), std::string::npos) << item.error().to_string();
    }
  }
}

TEST(MemoryItem, Builders) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Importance is held to 0..1, with infinities going to the nearer end. NaN needs its own
  // handling, as its comparisons are all false and a plain clamp would let it through.
  const std::pair<float, float> importances[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {0.8f, 0.8f},
                                                 {kInf, 1.0f}, {-kInf, 0.0f}, {kNan, 0.0f}};
  for (auto [given, kept] : importances)
    EXPECT_EQ(MemoryItem::create("x").with_importance(given).importance, kept) << given;

  // Repeated tags are appended, while a repeated metadata key replaces the earlier value.
  MemoryItem item =
      MemoryItem::create("x").with_tag("a").with_tag("a").with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(item.tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(item.metadata, (std::map<std::string, std::string>{{"k", "2"}}));
}

// f32 arithmetic on whole seconds of age, truncated toward zero.
TEST(MemoryItem, RelevanceScore) {
  struct Case {
    float importance;
    ids::SysTime::duration age;
    float score;
  };
  // The score is 0.7 times importance plus 0.3·e^(-days/30). At age zero, 0.5 gives 0.35 + 0.3 =
  // 0.65; at 30 days the second term is 0.3/e. An age of -1.5 s counts as -1 s, and 86399.999 s as
  // 86399 s.
  const Case cases[] = {
      {0.5f, {}, 0.65f},
      {0.0f, seconds(30 * 86400), 0.3f / std::exp(1.0f)},
      {1.0f, seconds(30 * 86400), 0.7f + 0.3f * std::exp(-1.0f)},
      {0.0f, std::chrono::milliseconds(-1500), 0.3f * std::exp(1.0f / 86400.0f / 30.0f)},
      {0.0f, std::chrono::milliseconds(86'399'999), 0.3f * std::exp(86399.0f / -86400.0f / 30.0f)},
  };
  for (const auto& c : cases) {
    MemoryItem item = MemoryItem::create("x").with_importance(c.importance);
    // A negative age puts the timestamp after kNow.
    item.timestamp = kNow - c.age;
    EXPECT_FLOAT_EQ(item.relevance_score(kNow), c.score) << c.importance << " " << c.age.count();
    EXPECT_FLOAT_EQ(IndexEntry::from(item).relevance_score(kNow), c.score);
  }
  MemoryItem future = MemoryItem::create("x").with_importance(1.0f);
  future.timestamp = kNow + seconds(86400 * 30);
  // Thirty days ahead gives 0.7 + 0.3·e, about 1.52: the score is not capped at 1.
  EXPECT_GT(future.relevance_score(kNow), 1.0f);
}

TEST(MemoryItem, LowerCasingUsesTheFullMapping) {
  EXPECT_EQ(MemoryItem::create("ÀBC Straße").content_lower, "àbc straße");
  // A capital sigma takes a different small form at the end of a word, so the mapping has to look
  // at neighbouring letters.
  EXPECT_EQ(MemoryItem::create("ΟΔΟΣ ΣΑ").content_lower, "οδος σα");
  // One character becomes two, an i and a combining dot, so lower-casing can change the length.
  EXPECT_EQ(MemoryItem::create("İ").content_lower, "i\u0307");
  MemoryItem item = MemoryItem::create("Ä");
  item.content_lower = "stale";
  EXPECT_EQ(IndexEntry::from(item).content_lower, "ä") << "recomputed from the content";
}

TEST(IndexEntry, JsonFormInOrder) {
  MemoryItem item = MemoryItem::create("Some Text").with_importance(0.9f).with_tag("x");
  item.id = "id1";
  item.timestamp = ids::SysTime{seconds(1'705'314'600)};
  const IndexEntry entry = IndexEntry::from(item);
  // The entry carries the lower-cased content but neither the original content nor the metadata. A
  // whole-second timestamp is written without a fraction.
  EXPECT_EQ(json::dump(entry), R"({"id":"id1","content_lower":"some text","tags":["x"],"importance":0.9,)"
                               R"("timestamp":"2024-01-15T10:30:00Z","memory_type":"episodic"})");
  auto back = json::from_text<IndexEntry>(json::dump(entry));
  ASSERT_TRUE(back);
  // Unlike an item, an entry reads content_lower back from its JSON.
  EXPECT_EQ(back->content_lower, "some text");
  EXPECT_EQ(back->importance, 0.9f);
  EXPECT_FALSE(json::from_text<IndexEntry>(R"({"id":"a"})"));
}

}  // namespace
}  // namespace qavo::memory
