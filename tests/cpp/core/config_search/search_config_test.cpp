/*
 * Checks reading of SearchConfig from JSON: a timeout, an optional health record and a map of
 * engines by name. Two small builders make the expected records, and two tables cover accepted
 * texts and rejected ones. Each row runs under a scoped trace, so a failure names the row it came
 * from. Rejected texts must give both the exact message and a position in the input.
 */
#include "config/search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/read.hpp"

namespace qavo {
namespace {

// Takes all three fields explicitly, so a row spells out the defaults it expects: enabled, weight
// 1.0 and no timeout.
SearchEngineConfig engine(bool enabled, double weight, std::optional<std::uint64_t> timeout) {
  SearchEngineConfig e;
  e.enabled = enabled;
  e.weight = weight;
  e.timeout = timeout;
  return e;
}

// A nullopt health means the key was absent or null, which the tests keep apart from a present
// health record holding its defaults.
SearchConfig config(std::uint64_t timeout, std::optional<SearchHealthConfig> health,
                    std::map<std::string, SearchEngineConfig> engines) {
  SearchConfig c;
  c.timeout = timeout;
  c.health = health;
  c.engine = std::move(engines);
  return c;
}

TEST(SearchConfig, ReadsWithDefaults) {
  struct Case {
    const char* name;
    std::string json;
    SearchConfig expected;
  };
  // An empty health object gives 3 and 60, whereas a missing or null one gives no record at all.
  // In the last row max_failures is ignored, so the value is 3 and not 9, but the health key
  // itself is known and the record is present. Engine names are free map keys: x is kept while its
  // key Enabled is skipped, leaving the engine enabled. 4294967295 is the largest u32 and still
  // reads.
  const std::vector<Case> cases = {
      {"empty object", "{}", config(10, std::nullopt, {})},
      {"only engines", R"({"engine": {"ddg": {"weight": 0.5}, "brave": {"enabled": false, "timeout": 3}}})",
       config(10, std::nullopt,
              {{"ddg", engine(true, 0.5, std::nullopt)}, {"brave", engine(false, 1.0, 3)}})},
      {"empty health takes its defaults", R"({"timeout": 30, "health": {}})",
       config(30, SearchHealthConfig{3, 60}, {})},
      {"health values", R"({"health": {"maxFailures": 4294967295, "suspendSeconds": 0}})",
       config(10, SearchHealthConfig{4294967295u, 0}, {})},
      {"null optionals are absent", R"({"health": null, "engine": {"so": {"timeout": null}}})",
       config(10, std::nullopt, {{"so", engine(true, 1.0, std::nullopt)}})},
      {"integer weight", R"({"engine": {"sogou": {"weight": 2}}})",
       config(10, std::nullopt, {{"sogou", engine(true, 2.0, std::nullopt)}})},
      {"unknown and differently cased keys ignored",
       R"({"Timeout": 5, "engines": {}, "health": {"max_failures": 9}, "engine": {"x": {"Enabled": false}}})",
       config(10, SearchHealthConfig{3, 60}, {{"x", engine(true, 1.0, std::nullopt)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<SearchConfig>(c.json);
    // The error text is streamed only when the assertion fails, which is the case where got holds
    // an error.
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(SearchConfig, WrongValuesFailNamingTheExpectedType) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Null is refused for the top-level timeout, although an engine's timeout accepts it as absent.
  // An integer is fine as a weight but 1 is not a boolean, and 4294967296 is one past the u32
  // range. A repeated key fails instead of the last one winning.
  const std::vector<Case> cases = {
      {R"({"timeout": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timeout": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"timeout": "10"})", "invalid type: string \"10\", expected u64"},
      {R"({"timeout": null})", "invalid type: null, expected u64"},
      {R"({"timeout": 1, "timeout": 2})", "duplicate field `timeout`"},
      {R"({"health": 5})", "invalid type: integer `5`, expected struct SearchHealthConfig"},
      {R"({"health": {"maxFailures": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"engine": []})", "invalid type: sequence, expected a map"},
      {R"({"engine": {"ddg": true}})", "invalid type: boolean `true`, expected struct SearchEngineConfig"},
      {R"({"engine": {"ddg": {"weight": "1"}}})", "invalid type: string \"1\", expected f64"},
      {R"({"engine": {"ddg": {"enabled": 1}}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"engine": {"ddg": {"timeout": -3}}})", "invalid value: integer `-3`, expected u64"},
      {R"("fast")", "invalid type: string \"fast\", expected struct SearchConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = json::from_text<SearchConfig>(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // The message alone does not say where the fault is, so the error must also carry its place in
    // the text, whether the fault is nested or at the top level.
    EXPECT_TRUE(got.error().has_position());
  }
}

}  // namespace
}  // namespace qavo
