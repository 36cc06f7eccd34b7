// Merging engines' hit lists: address keys, merge rules and scores.
#include <gtest/gtest.h>

#include <string>

#include "libs/search/aggregator.hpp"
#include "search_test_support.hpp"

namespace qavo::search {
namespace {

using testing::hit;

// Checks how hits from several engines become one ranked list. Each address is reduced to a key,
// hits with equal keys are merged into one result that gathers engine names and positions, and the
// score is computed from these and the engine weights. Weights must be set before aggregate is
// called to count in its scores. The expected scores are written as products so that each factor
// can be recognised.
TEST(AddressKey, WhatMakesTwoAddressesOne) {
  const struct {
    std::string url, key;
  } cases[] = {
      {"https://Example.com/Path/", "example.com/path"},
      {"http://example.com/path", "example.com/path"},
      {"https://https://example.com", "example.com"},
      {"https://http://example.com//", "example.com"},
      {"http://https://example.com", "https://example.com"},
      {"https://www.example.com", "www.example.com"},
      {"https://example.com/?q=A#Frag", "example.com/?q=a#frag"},
      {"ftp://example.com/", "ftp://example.com"},
      {"HTTPS://example.com", "https://example.com"},
      {"https://ÉCOLE.example/Ä", "école.example/ä"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.url), c.key) << c.url;
}

TEST(Aggregate, SameAddressFromTwoEnginesIsOneHit) {
  Aggregator agg;
  auto out = agg.aggregate({
      {"A",
       {hit("https://Example.com/page/", "short", "long content here"), hit("https://www.example.com/page")}},
      {"B", {hit("https://other.example"), hit("http://example.com/PAGE", "a longer title", "short")}},
  });
  EXPECT_TRUE(out.errors.empty());
  // Merging does not measure time, so the field keeps its zero here.
  EXPECT_EQ(out.search_time_ms, 0u);
  ASSERT_EQ(out.results.size(), 3u);
  const SearchResult& merged = out.results[0];
  EXPECT_EQ(merged.url, "https://Example.com/page/");  // the first address seen stays
  EXPECT_EQ(merged.title, "a longer title");
  EXPECT_EQ(merged.content, "long content here");
  EXPECT_EQ(merged.engines, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(merged.positions, (std::vector<std::uint32_t>{1, 2}));
  // Two engines, weight 1.0 for each, and ranks 1 and 2 give 2 * 1.0 * (1/1 + 1/2) = 3.
  EXPECT_DOUBLE_EQ(merged.score, 2 * 1.0 * 1.5);
  // www. makes another hit.
  EXPECT_EQ(out.results[1].url, "https://other.example");
  // First place at one engine scores 1 and second place scores 0.5, so this hit comes last
  // although its engine was listed first.
  EXPECT_EQ(out.results[2].url, "https://www.example.com/page");
}

TEST(Aggregate, EqualLengthKeepsTheStoredTextAndLengthIsInBytes) {
  // Stored text gives way only to strictly longer text. "wxyz" ties with "abcd" and loses. "abc"
  // has more characters than "éé" but fewer bytes, 3 against 4, and loses too, while "ééé" with 6
  // bytes wins.
  auto out = Aggregator().aggregate({
      {"A", {hit("https://x.example", "abcd", "éé")}},   // 4 bytes each
      {"B", {hit("https://x.example", "wxyz", "abc")}},  // content 3 bytes: shorter
      {"C", {hit("https://x.example", "ab", "ééé")}},
  });
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].title, "abcd");
  EXPECT_EQ(out.results[0].content, "ééé");
  EXPECT_EQ(out.results[0].engines.size(), 3u);
}

TEST(Aggregate, ASecondHitOfOneEngineAddsAPositionNotAName) {
  auto out = Aggregator().aggregate({{"A", {hit("https://x.example/"), hit("http://X.example")}}});
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].engines, std::set<std::string>{"A"});
  EXPECT_EQ(out.results[0].positions, (std::vector<std::uint32_t>{1, 2}));
  // The engine counts once, but both ranks are summed: 1 * 1.0 * (1 + 1/2) = 1.5.
  EXPECT_DOUBLE_EQ(out.results[0].score, 1 * 1.0 * 1.5);
}

TEST(Aggregate, ScoreIsEnginesTimesWeightsTimesRanks) {
  Aggregator agg;
  // "Unweighted" is left out on purpose: an engine without a set weight counts as 1.0.
  agg.set_weight("DuckDuckGo", 1.0);
  agg.set_weight("Wikipedia", 1.2);
  auto out = agg.aggregate({
      {"DuckDuckGo", {hit("https://both.example"), hit("https://ddg-only.example")}},
      {"Wikipedia",
       {hit("https://wiki-only.example"), hit("https://x.example"), hit("https://both.example")}},
      {"Unweighted", {hit("https://x.example")}},
  });
  std::map<std::string, double> score;
  for (const auto& r : out.results) score[r.url] = r.score;
  EXPECT_DOUBLE_EQ(score["https://ddg-only.example"], 0.5);
  EXPECT_DOUBLE_EQ(score["https://wiki-only.example"], 1.2);
  // Weights are multiplied, not added: 1.0 * 1.2 = 1.2. With ranks 1 and 3 this gives 2 * 1.2 *
  // 4/3 = 3.2.
  EXPECT_DOUBLE_EQ(score["https://both.example"], 2 * 1.2 * (1 + 1.0 / 3));
  EXPECT_DOUBLE_EQ(score["https://x.example"], 2 * 1.2 * (0.5 + 1));
  for (std::size_t i = 1; i < out.results.size(); ++i)
    EXPECT_GE(out.results[i - 1].score, out.results[i].score) << i;
  EXPECT_EQ(out.results.front().url, "https://x.example");  // 3.6 before 3.2
  EXPECT_EQ(out.results.back().url, "https://ddg-only.example");
}

TEST(Aggregate, NothingIsDropped) {
  Hits many;
  // The numbers make every address distinct, so nothing merges and a hidden limit on the result
  // count would show.
  for (int i = 0; i < 120; ++i) many.push_back(hit("https://e.example/" + std::to_string(i)));
  EXPECT_EQ(Aggregator().aggregate({{"A", many}}).results.size(), 120u);
  EXPECT_TRUE(Aggregator().aggregate({}).results.empty());
  EXPECT_TRUE(Aggregator().aggregate({{"A", {}}, {"B", {}}}).results.empty());
}

}  // namespace
}  // namespace qavo::search
