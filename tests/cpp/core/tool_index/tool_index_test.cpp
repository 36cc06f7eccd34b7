/*
 * Checks how a text query picks tools out of an index, in three stages. query_terms turns the
 * query into trimmed, lower-cased terms; compute_relevance scores such terms against the keywords
 * and name of one entry; search applies both to a whole index, then filters by threshold, sorts by
 * score and cuts to a length. Expected results are compared whole, so order, repetitions and the
 * always_include flag count as much as the scores.
 */
#include "tool_index/tool_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryTerms, SplitTrimLowerAndDropShortWords) {
  struct Case {
    std::string query;
    Terms expected;
  };
  // Trimming comes before the length check: "(a)" has three characters but shrinks to "a" and is
  // dropped. The check counts bytes, which is why a lone accented letter survives while a lone
  // ASCII one does not.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"?! ... --", {}},  // punctuation only
      {"a b c I", {}},    // one-letter words
      {"(a) [x]!", {}},   // one letter once trimmed
      {"Read the FILE, please!", {"read", "the", "file", "please"}},
      {"src/main.rs", {"src/main.rs"}},                  // inner punctuation kept
      {"\"grep\" grep grep", {"grep", "grep", "grep"}},  // repetitions kept, in order
      {"42 x9 _id_", {"42", "x9", "id"}},                // digits count; '_' is no letter
      {"\u00c9CRIRE \u00abGr\u00fc\u00dfe\u00bb", {"\u00e9crire", "gr\u00fc\u00dfe"}},
      {"\u00e9 \u00c9", {"\u00e9", "\u00e9"}},         // one letter, but two bytes
      {"\u65e5\u672c\u8a9e", {"\u65e5\u672c\u8a9e"}},  // letters without case
      {"\u03a3\u0391\u03a3", {"\u03c3\u03b1\u03c2"}},  // Unicode lower-casing, final sigma
      {"one\u00a0two\u3000three\u2003four", {"one", "two", "three", "four"}},  // Unicode spaces
      {"\u200bzero\u200b", {"zero"}},     // U+200B is no space and no letter
      {"\u00bfqu\u00e9?", {"qu\u00e9"}},  // inverted question mark trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_terms(c.query), c.expected);
  }
}

// The second member stays empty; the tests here vary only name, keywords and the always_include
// flag.
ToolEntry entry(std::string name, std::vector<std::string> keywords, bool always_include = false) {
  return {std::move(name), "", std::move(keywords), always_include};
}

// The expected scores are an average over the terms: an exact keyword gives 1, a partial or name
// hit 0.25, a miss 0. So {"file", "fil"} gives (1 + 0.25) / 2 = 0.625, and repeating an exact term
// leaves the score at 1.
TEST(ComputeRelevance, CountsExactPartialAndNameHits) {
  const ToolEntry file = entry("Read_File", {"file", "read", "ReadDir"});
  const ToolEntry no_keywords = entry("read", {});
  // The name "x" occurs in none of the terms tried on this entry, so its scores come from the
  // keyword alone.
  const ToolEntry capitals = entry("x", {"ReadDir"});
  struct Case {
    const char* name;
    Terms terms;
    const ToolEntry* entry;
    float expected;
  };
  const std::vector<Case> cases = {
      {"no terms", {}, &file, 0.0f},
      {"no keywords, even when the name matches", {"read"}, &no_keywords, 0.0f},
      {"exact", {"file"}, &file, 1.0f},
      {"keyword contains term", {"fil"}, &file, 0.25f},
      {"term contains keyword", {"files"}, &file, 0.25f},
      {"capitalised keyword never exact", {"readdir"}, &capitals, 0.0f},
      {"capitalised keyword still partial", {"ead"}, &capitals, 0.25f},
      {"lower-cased name", {"_f"}, &file, 0.25f},
      {"unmatched", {"network"}, &file, 0.0f},
      {"exact and unmatched", {"file", "network"}, &file, 0.5f},
      {"exact and partial", {"file", "fil"}, &file, 0.625f},
      {"repeated exact", {"read", "read"}, &file, 1.0f},
      {"one term counts once", {"read_file"}, &file, 0.25f},  // holds two keywords, counts 0.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(compute_relevance(c.terms, *c.entry), c.expected);
  }
}

// Three entries share the keyword "file" to produce ties, and only bash is always included. The
// threshold equals the score of a single partial hit, which puts the "htt" query exactly on the
// limit.
ToolIndex sample_index() {
  ToolIndex index;
  index.max_results = 10;
  index.threshold = 0.25f;
  index.entries["bash"] = entry("bash", {"shell", "command", "run"}, true);
  index.entries["edit"] = entry("edit", {"file", "change"});
  index.entries["read"] = entry("read", {"file", "read"});
  index.entries["web_fetch"] = entry("web_fetch", {"url", "http"});
  index.entries["write"] = entry("write", {"file", "create"});
  return index;
}

using Matches = std::vector<ToolMatch>;

TEST(ToolIndexSearch, DisabledIndexReturnsEverything) {
  ToolIndex index = sample_index();
  index.enabled = false;
  // Both this limit and the one passed to search are 0, yet a disabled index applies neither.
  index.max_results = 0;
  const Matches all = {{"bash", 1.0f, true},
                       {"edit", 1.0f, false},
                       {"read", 1.0f, false},
                       {"web_fetch", 1.0f, false},
                       {"write", 1.0f, false}};
  for (const char* query : {"", "read a file", "zzz"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(index.search(query, 0), all);
  }
}

// With no terms there is nothing to score, so flagged entries come back with 1.0, whereas a query
// that has terms gives an unmatched bash 0.0. The always_include switch changes nothing on this
// path.
TEST(ToolIndexSearch, QueryWithoutTermsKeepsOnlyAlwaysIncluded) {
  ToolIndex index = sample_index();
  index.entries["edit"].always_include = true;
  for (bool enabled : {true, false}) {
    index.always_include_enabled = enabled;
    index.max_results = 0;  // no cut on this path either
    for (const char* query : {"", "   ", "?? !!", "a b c"}) {
      SCOPED_TRACE(std::string(query) + (enabled ? " enabled" : " disabled"));
      EXPECT_EQ(index.search(query, 0), (Matches{{"bash", 1.0f, true}, {"edit", 1.0f, true}}));
    }
  }
}

// The cut comes after the sort, so an always_include entry with score 0 is the first to go. For
// "fetch http", "fetch" is found only in the name (0.25) and "http" is an exact keyword (1),
// giving 1.25 / 2 = 0.625.
TEST(ToolIndexSearch, ScoresSortsAndCuts) {
  const ToolIndex index = sample_index();
  struct Case {
    const char* name;
    std::string query;
    std::size_t limit;
    Matches expected;
  };
  const std::vector<Case> cases = {
      // read: file exact + read exact; edit, write: file exact only; ties in name order;
      // bash below threshold but kept by always_include, sorted by its own score.
      {"best first, ties in index order",
       "Read FILE",
       10,
       {{"read", 1.0f, false}, {"edit", 0.5f, false}, {"write", 0.5f, false}, {"bash", 0.0f, true}}},
      {"cut by limit", "read file", 2, {{"read", 1.0f, false}, {"edit", 0.5f, false}}},
      {"always_include entry cut when others fill the list",
       "read file",
       3,
       {{"read", 1.0f, false}, {"edit", 0.5f, false}, {"write", 0.5f, false}}},
      {"always_include not placed first",
       "fetch http",
       10,
       {{"web_fetch", 0.625f, false}, {"bash", 0.0f, true}}},
      {"score equal to threshold matches", "htt", 10, {{"web_fetch", 0.25f, false}, {"bash", 0.0f, true}}},
      {"limit 0", "read file", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.search(c.query, c.limit), c.expected);
  }
}

// The smaller of max_results and the caller's limit decides the length. With max_results 1, three
// entries tie at 1.0 for "file" and edit, first in name order, is the one left.
TEST(ToolIndexSearch, MaxResultsAndAlwaysIncludeSwitch) {
  ToolIndex index = sample_index();
  index.max_results = 1;
  EXPECT_EQ(index.search("file", 10), (Matches{{"edit", 1.0f, false}}));

  index.max_results = 0;
  EXPECT_EQ(index.search("shell", 10), Matches{});  // even the always_include entry

  index.max_results = 10;
  // Switched off, the flag no longer rescues bash from a query it does not match, though a result
  // that matches by score still reports the flag as true.
  index.always_include_enabled = false;
  EXPECT_EQ(index.search("file", 10),
            (Matches{{"edit", 1.0f, false}, {"read", 1.0f, false}, {"write", 1.0f, false}}));
  EXPECT_EQ(index.search("shell", 10), (Matches{{"bash", 1.0f, true}}));  // matched on score
}

}  // namespace
}  // namespace qavo
