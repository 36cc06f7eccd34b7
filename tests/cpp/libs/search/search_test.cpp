// The orchestrator: engine selection, concurrent runs under one time limit,
// failures as errors, health recorded across searches.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "libs/search/search.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "search_test_support.hpp"

namespace qavo::search {
namespace {

using namespace std::chrono_literals;
using testing::config_of;
using testing::hit;
using testing::ScriptedEngine;

// Runs whole searches with scripted engines that answer, fail, throw or stall, so no network is
// needed. A search selects engines by switch, shortcut or category, skips suspended ones, asks the
// rest under one time limit and merges their hits; an engine's failure becomes an entry in errors
// while the search itself succeeds. Outcomes also go into the health record, which either belongs
// to one Search or is shared between several through SharedHealth. Time limits run on real time,
// while suspensions follow a ManualClock where a test supplies one.
SearchExpected<SearchResults> run(const Search& s, SearchQuery q) {
  return rt::block_on(s.search(std::move(q)));
}

// Keeps the order of the engines, so the comparisons below check the order of selection too.
std::vector<std::string> names(const std::vector<std::shared_ptr<const Engine>>& engines) {
  std::vector<std::string> out;
  for (const auto& e : engines) out.push_back(e->name());
  return out;
}

TEST(Search, RefusesASearchWithoutEnginesBeforeLookingAtTheQuery) {
  const Search s;
  // Both things are wrong here, the missing engines and the blank query. The error that comes back
  // shows which check runs first.
  auto out = run(s, SearchQuery("   "));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SearchErrorKind::NoEngines);
  EXPECT_EQ(out.error().to_string(), "No search engines configured");
}

TEST(Search, RefusesABlankQuery) {
  Search s;
  auto engine = ScriptedEngine::answering(config_of("A", "a"), {hit("https://a.example")});
  s.add_engine(engine);
  // The last string is the ideographic space U+3000, so blank is meant in the Unicode sense and
  // not just for ASCII.
  for (const char* blank : {"", " \t\n ", "\u3000"}) {
    auto out = run(s, SearchQuery(blank));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), SearchErrorKind::InvalidQuery);
    EXPECT_EQ(out.error().to_string(), "Invalid query: Query cannot be empty");
  }
  // The refusal comes before any engine is asked.
  EXPECT_EQ(engine->calls(), 0);
}

TEST(Search, AnEngineOverTheLimitIsTimedOutAndTheOthersCount) {
  trace::CaptureSink logs;
  Search s;
  // The stalling engine gives no answer of its own, so this limit is also roughly how long the
  // test takes.
  s.set_timeout(100ms);
  s.add_engine(ScriptedEngine::stalling(config_of("Slow", "slow")));
  s.add_engine(ScriptedEngine::answering(config_of("Fast", "fast"), {hit("https://fast.example")}));
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->results.size(), 1u);
  EXPECT_EQ(out->results[0].url, "https://fast.example");
  // Errors are pairs of engine name and message. A time-out has this short fixed text, without the
  // prefix that other failures carry.
  EXPECT_EQ(out->errors, (std::vector<std::pair<std::string, std::string>>{{"Slow", "timed out"}}));
  EXPECT_EQ(logs.find("Engine Slow timed out").size(), 1u);
  EXPECT_EQ(logs.find("Engine Fast returned 1 results").size(), 1u);
  EXPECT_EQ(logs.find("Searching 2 engines").size(), 1u);
}

TEST(Search, AnEngineThatDoesNotWaitIsNeverTimedOutEvenWithALimitOfZero) {
  Search s;
  // With no time at all, an engine that answers without waiting still gets its result in, and only
  // the one that has to wait is cut off.
  s.set_timeout(0ns);
  s.add_engine(ScriptedEngine::answering(config_of("Now", "now"), {hit("https://now.example")}));
  s.add_engine(ScriptedEngine::stalling(config_of("Slow", "slow")));
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->results.size(), 1u);
  EXPECT_EQ(out->errors, (std::vector<std::pair<std::string, std::string>>{{"Slow", "timed out"}}));
}

TEST(Search, ALimitTooLargeForTheClockMeansNoLimit) {
  Search s;
  // Adding this limit to the present time would overflow the clock, so it has to be treated as no
  // limit instead of a deadline in the past.
  s.set_timeout(std::chrono::nanoseconds::max());
  s.add_engine(ScriptedEngine::answering(config_of("A", "a"), {hit("https://a.example")}));
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->results.size(), 1u);
  EXPECT_TRUE(out->errors.empty());
}

TEST(Search, FailuresAreListedInEngineOrderWhateverOrderTheyEndIn) {
  trace::CaptureSink logs;
  Search s;
  s.set_timeout(100ms);
  s.add_engine(ScriptedEngine::stalling(config_of("First", "1")));  // ends last
  s.add_engine(ScriptedEngine::failing(config_of("Second", "2")));
  // This engine throws instead of returning an error. The exception must not escape the search;
  // its text becomes the entry for the engine.
  s.add_engine(std::make_shared<ScriptedEngine>(config_of("Third", "3"), ScriptedEngine::Mode::Throw));
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->results.empty());
  // Entries follow the order in which engines were added. "First" leads although its time-out
  // comes after the other two failures.
  EXPECT_EQ(out->errors, (std::vector<std::pair<std::string, std::string>>{
                             {"First", "timed out"},
                             {"Second", "HTTP request failed: connection refused"},
                             {"Third", "engine exploded"},
                         }));
  EXPECT_EQ(logs.find("Engine Second failed: HTTP request failed: connection refused").size(), 1u);
}

TEST(Search, MergesTheHitsOfAllEnginesAndSharesOneQuery) {
  Search s;
  auto a = ScriptedEngine::answering(config_of("A", "a"),
                                     {hit("https://one.example"), hit("https://two.example")});
  auto b = ScriptedEngine::answering(config_of("B", "b", 2.0), {hit("http://ONE.example/")});
  s.add_engine(a);
  s.add_engine(b);
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->results.size(), 2u);
  EXPECT_EQ(out->results[0].url, "https://one.example");
  EXPECT_EQ(out->results[0].engines, (std::set<std::string>{"A", "B"}));
  // Two engines, weights 1.0 * 2.0 and first place at both: 2 * 2.0 * (1 + 1) = 8. The weight is
  // taken from the engine's configuration when it is added.
  EXPECT_DOUBLE_EQ(out->results[0].score, 2 * 2.0 * 2);
  EXPECT_TRUE(out->errors.empty());
  ASSERT_TRUE(a->last_query());
  // Compares the pointers, not the text: both engines were handed the same query object.
  EXPECT_EQ(a->last_query(), b->last_query());
  EXPECT_EQ(a->last_query()->query, "q");
}

TEST(Search, SelectionByShortcutCategoryAndSwitch) {
  Search s;
  auto wiki = ScriptedEngine::answering(config_of("Wikipedia", "wiki"), {hit("https://w.example")});
  auto ddg = ScriptedEngine::answering(config_of("DuckDuckGo", "ddg"), {hit("https://d.example")});
  auto off = ScriptedEngine::answering(config_of("Off", "off"), {hit("https://o.example")});
  off->mutable_config().enabled = false;
  s.add_engine(wiki);
  s.add_engine(ddg);
  s.add_engine(off);

  // Builds a query with the given shortcuts and categories. Without a second argument the category
  // is General, which the enabled engines here belong to.
  const auto with = [](std::vector<std::string> engines,
                       std::vector<Category> categories = {Category::General}) {
    SearchQuery q("q");
    q.engines = std::move(engines);
    q.categories = std::move(categories);
    return q;
  };
  // Shortcuts, when given, decide alone, and categories are then ignored. A shortcut cannot bring
  // back an engine that is switched off, and an engine's name is not accepted in its place.
  const struct {
    const char* what;
    SearchQuery q;
    std::vector<std::string> selected;
  } cases[] = {
      {"by category", with({}), {"Wikipedia", "DuckDuckGo"}},
      {"by shortcut", with({"wiki"}), {"Wikipedia"}},
      {"a name is no shortcut", with({"Wikipedia"}), {}},
      {"a disabled engine stays out", with({"off", "ddg"}), {"DuckDuckGo"}},
      {"no category, no shortcut", with({}, {}), {}},
      {"shortcuts win over categories", with({"ddg"}, {}), {"DuckDuckGo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(s.select_engines(c.q)), c.selected) << c.what;
    auto out = run(s, c.q);
    ASSERT_TRUE(out) << c.what;
    // Each engine returns one hit at its own address, so the number of results equals the number
    // of engines asked. An empty selection is a success with no results, unlike a search that has
    // no engines configured.
    EXPECT_EQ(out->results.size(), c.selected.size()) << c.what;
    EXPECT_TRUE(out->errors.empty()) << c.what;
  }
  EXPECT_EQ(off->calls(), 0);
}

TEST(Search, EnginesOfOneNameShareTheLaterWeight) {
  Search s;
  s.add_engine(ScriptedEngine::answering(config_of("Same", "x", 3.0), {}));
  s.add_engine(ScriptedEngine::answering(config_of("Same", "y", 0.5), {}));
  // Weights are kept by name, so the second engine overwrites 3.0 with 0.5 for both, while both
  // stay in the list of engines.
  EXPECT_EQ(s.aggregator().weights(), (std::map<std::string, double>{{"Same", 0.5}}));
  EXPECT_EQ(s.engines().size(), 2u);
}

// Engine health is kept by whoever owns the SharedHealth, so a suspension
// earned over several searches holds for its whole period.
TEST(Search, HealthOutlivesOneSearchWhenShared) {
  auto clock = std::make_shared<ids::ManualClock>();
  auto health = std::make_shared<SharedHealth>(HealthMonitor(3, 60s, clock));
  auto flaky = std::make_shared<ScriptedEngine>(config_of("Flaky", "flaky"), ScriptedEngine::Mode::Fail);
  auto good = ScriptedEngine::answering(config_of("Good", "good"), {hit("https://good.example")});
  // Every call builds a new Search over the same engines and the same health. Whatever is
  // remembered between the searches can therefore only come from the shared record.
  const auto fresh_search = [&] {
    Search s(health);
    s.add_engine(flaky);
    s.add_engine(good);
    return s;
  };

  // Three failures reach the limit given to the monitor. The third search still asks the engine,
  // which is why it has been called three times afterwards.
  for (int i = 0; i < 3; ++i) {
    auto out = run(fresh_search(), SearchQuery("q"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->errors.size(), 1u);
  }
  EXPECT_EQ(flaky->calls(), 3);

  trace::CaptureSink logs;
  const Search s = fresh_search();
  EXPECT_EQ(names(s.select_engines(SearchQuery("q"))), std::vector<std::string>{"Good"});
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  EXPECT_EQ(flaky->calls(), 3);  // not asked while suspended
  EXPECT_EQ(out->results.size(), 1u);
  // The skipped engine is reported, so a search with nothing left to ask
  // does not read as a search that found nothing.
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_EQ(out->errors[0].first, "Flaky");
  // The clock has not moved since the failures, so the end is its start, 22:13:20, plus 60 s.
  EXPECT_EQ(out->errors[0].second, "Engine 'Flaky' is suspended until 2023-11-14T22:14:20Z");
  EXPECT_FALSE(logs.find("Engine Flaky is suspended, skipping").empty());
  EXPECT_EQ(logs.find("Searching 1 engines").size(), 1u);

  // The suspension ends at exactly 60 s, and the engine returns to its old place in the order.
  clock->advance(60s);
  EXPECT_EQ(names(fresh_search().select_engines(SearchQuery("q"))),
            (std::vector<std::string>{"Flaky", "Good"}));
}

TEST(Search, ASuccessBringsASuspendedEngineBack) {
  auto clock = std::make_shared<ids::ManualClock>();
  auto health = std::make_shared<SharedHealth>(HealthMonitor(3, 60s, clock));
  // Access to the shared monitor goes through a function passed to with. Here it records three
  // failures directly, which saves running three searches.
  health->with([](HealthMonitor& h) {
    for (int i = 0; i < 3; ++i) h.record_failure("A");
  });
  Search s(health);
  s.add_engine(ScriptedEngine::answering(config_of("A", "a"), {hit("https://a.example")}));
  EXPECT_TRUE(s.select_engines(SearchQuery("q")).empty());
  clock->advance(61s);
  auto out = run(s, SearchQuery("q"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->results.size(), 1u);
  // The suspension had run out, but the count was still 3. Only the successful answer brings it
  // down to 0.
  EXPECT_EQ(health->with([](const HealthMonitor& h) { return h.health("A")->failures; }), 0u);
}

// A time-out counts against an engine only when the search gave it at least
// the engine's own time: a caller in a hurry must not suspend it for everyone.
TEST(Search, OnlyATimeOutWithinTheEnginesOwnTimeCountsAgainstIt) {
  // Each case starts from two recorded failures, one short of suspension, so a single counted
  // time-out is enough to suspend.
  struct Case {
    const char* name;
    std::uint64_t engine_timeout;  // seconds
    std::chrono::nanoseconds limit;
    std::uint32_t failures_after;  // from 2 recorded before
    bool suspended;
  };
  // A limit of 999 ms against 1 s must not count, which would go wrong if the limit were rounded
  // up to whole seconds. An engine that asks for 0 s has had its time under any limit, so its
  // time-out makes 2 + 1 = 3 and suspends it.
  const std::vector<Case> cases = {
      {"limit shorter than the engine's time", 5, 50ms, 2, false},
      {"limit of zero", 1, 0ns, 2, false},
      {"999 ms against one second", 1, 999ms, 2, false},
      {"engine asks for no time", 0, 50ms, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and health record for each case keep the counts of one from reaching the next.
    auto clock = std::make_shared<ids::ManualClock>();
    auto health = std::make_shared<SharedHealth>(HealthMonitor(3, 60s, clock));
    health->with([](HealthMonitor& h) {
      for (int i = 0; i < 2; ++i) h.record_failure("Slow");
    });
    auto slow = ScriptedEngine::stalling(config_of("Slow", "slow"));
    slow->mutable_config().timeout = c.engine_timeout;
    Search s(health);
    s.set_timeout(c.limit);
    s.add_engine(slow);
    auto out = run(s, SearchQuery("q"));
    ASSERT_TRUE(out);
    // Reported either way: the caller sees that the engine did not answer.
    EXPECT_EQ(out->errors, (std::vector<std::pair<std::string, std::string>>{{"Slow", "timed out"}}));
    health->with([&](const HealthMonitor& h) {
      EXPECT_EQ(h.health("Slow")->failures, c.failures_after);
      EXPECT_EQ(h.is_suspended("Slow"), c.suspended);
    });
  }
}

TEST(Search, ASearchOfItsOwnKeepsHealthAcrossItsCalls) {
  Search s;
  auto flaky = ScriptedEngine::failing(config_of("Flaky", "flaky"));
  s.add_engine(flaky);
  // The first three searches ask the engine and fail. The fourth finds it suspended and skips it,
  // yet still succeeds, so the engine is called three times in four searches.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(s, SearchQuery("q")));
  EXPECT_EQ(flaky->calls(), 3);
}

}  // namespace
}  // namespace qavo::search
