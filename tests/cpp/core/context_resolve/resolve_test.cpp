/*
 * Tests resolve_context, which queries a set of providers together and gathers their results, and
 * notify_turn_complete, which tells them about a finished turn. FakeProvider scripts each answer
 * and records each call; the helpers build fakes from short descriptions and run the coroutines
 * under a time limit. Outcomes are observed in three places: the returned results, the events sent
 * on a channel and the captured log records. Cancellation tokens shared between fakes force an
 * order of completion that works only if the calls overlap.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/resolve.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"

namespace qavo {
namespace {

using protocol::AgentEvent;
using namespace std::chrono_literals;

// A provider with a scripted answer that records what it was asked. It can
// hold its answer back until `gate` is cancelled, and cancels `answered`
// once it has answered.
class FakeProvider final : public ContextProvider {
 public:
  // Arguments of one on_turn_complete call.
  struct Turn {
    std::string session_id, prompt, response;
  };

  // Stamps the provider name on a successful answer, so a test can tell from the results alone
  // which providers were kept. A failed answer has no result to stamp.
  FakeProvider(std::string name, Expected<ContextResult> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {
    if (answer_) answer_->provider = name_;
  }

  // When set, both query and on_turn_complete wait for this token. It must be set before the run
  // starts, since it is read without the lock.
  std::optional<rt::CancellationToken> gate;
  std::optional<rt::CancellationToken> answered;
  std::optional<std::string> throw_text;  // query throws this instead of answering
  // Default-constructed it means success, so only tests that want a failure assign it.
  Expected<void> turn_answer;             // what on_turn_complete gives

  std::string name() const override { return name_; }

  rt::Task<Expected<ContextResult>> query(ContextQuery query) override {
    {
      // The lock has its own block so that it is released before the co_await below; holding a
      // mutex across a suspension could block other tasks or unlock it on another thread.
      // Recording comes first, so a call is counted even if its gate never opens.
      std::lock_guard lock(mu_);
      queries_.push_back(query);
    }
    if (gate) co_await gate->cancelled();
    // Signals just before the outcome is delivered, which also holds for a provider that then
    // throws.
    if (answered) answered->cancel();
    if (throw_text) throw std::runtime_error(*throw_text);
    co_return answer_;
  }

  rt::Task<Expected<void>> on_turn_complete(std::string session_id, std::string prompt,
                                            std::string response) override {
    {
      std::lock_guard lock(mu_);
      // Follows the same steps as query: record, wait, signal, answer. throw_text plays no part
      // here.
      turns_.push_back({std::move(session_id), std::move(prompt), std::move(response)});
    }
    if (gate) co_await gate->cancelled();
    if (answered) answered->cancel();
    co_return turn_answer;
  }

  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<ContextQuery> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<Turn> turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }

 private:
  std::string name_;
  Expected<ContextResult> answer_;
  mutable std::mutex mu_;
  std::vector<ContextQuery> queries_;
  std::vector<Turn> turns_;
};

// Items get the ids i0, i1 and so on with fixed content. The provider name stays empty until a
// FakeProvider takes the result.
ContextResult result_of(std::size_t items, std::uint64_t tokens) {
  ContextResult r;
  for (std::size_t i = 0; i < items; ++i) r.items.push_back({"i" + std::to_string(i), "content", {}, {}, {}});
  r.total_tokens = tokens;
  return r;
}

// An answer of a provider in a scenario: items and tokens, or a failure text
// given as an error or thrown.
struct Answer {
  std::size_t items = 0;
  std::uint64_t tokens = 0;
  std::optional<std::string> error;
  bool thrown = false;
};
// These three keep the scenario tables short. A failure text with thrown false is returned as an
// error, and with thrown true it is raised as an exception.
Answer ok(std::size_t items, std::uint64_t tokens) { return {items, tokens, std::nullopt, false}; }
Answer fails(std::string text) { return {0, 0, std::move(text), false}; }
Answer throws(std::string text) { return {0, 0, std::move(text), true}; }

// Providers "p0", "p1", ... answering as scripted.
std::vector<std::shared_ptr<FakeProvider>> providers_for(const std::vector<Answer>& answers) {
  std::vector<std::shared_ptr<FakeProvider>> out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    // Starts as a success and is replaced only for a returned error. A throwing provider keeps
    // this empty success, but never gives it out because query throws first.
    Expected<ContextResult> answer = result_of(a.items, a.tokens);
    if (a.error && !a.thrown) answer = std::unexpected(Error(*a.error));
    auto p = std::make_shared<FakeProvider>("p" + std::to_string(i), std::move(answer));
    if (a.thrown) p->throw_text = a.error;
    out.push_back(std::move(p));
  }
  return out;
}

// Copies the pointers, not the fakes, so the test can still inspect the same objects after the
// run.
ContextProviders as_providers(const std::vector<std::shared_ptr<FakeProvider>>& fakes) {
  return ContextProviders(fakes.begin(), fakes.end());
}

// Ends at the first try_recv that gives nothing, so it is called once the resolution has finished
// and its events are in the channel.
std::vector<AgentEvent> drain(const rt::Receiver<AgentEvent>& rx) {
  std::vector<AgentEvent> events;
  while (auto e = rx.try_recv()) events.push_back(std::move(*e));
  return events;
}

// Runs the resolution, bounded so that a wait that never ends fails the test.
std::optional<std::vector<ContextResult>> resolve(ContextProviders providers, std::string prompt,
                                                  std::optional<std::string> session_id,
                                                  std::optional<rt::Sender<AgentEvent>> events) {
  // Two layers come back: the outer one is empty if ten seconds ran out, the inner one is what the
  // resolution itself returned, which is nullopt when there were no providers.
  auto bounded = rt::block_on(rt::timeout(10s, resolve_context(std::move(providers), std::move(prompt),
                                                               std::move(session_id), std::move(events))));
  EXPECT_TRUE(bounded.has_value()) << "the resolution did not finish";
  // A timeout also ends as nullopt here, but the expectation above has already failed the test by
  // then.
  return bounded ? std::move(*bounded) : std::nullopt;
}

TEST(ResolveContext, WithoutProvidersNothingHappens) {
  auto [tx, rx] = rt::channel<AgentEvent>(8);
  trace::CaptureSink logs;
  const auto results = resolve({}, "prompt", "s1", tx);
  // No providers gives nullopt rather than an empty list. That differs from the case where all
  // providers fail, which gives a list with nothing in it.
  EXPECT_FALSE(results.has_value());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(logs.records().empty());
}

// One table row for the parameterized test: what each provider answers, and what must remain. The
// totals count kept results only, and warnings lists the expected messages in provider order.
struct Scenario {
  const char* name;
  std::vector<Answer> answers;
  std::vector<std::string> kept;  // providers whose results remain, in order
  std::uint64_t total_items = 0;
  std::uint64_t total_tokens = 0;
  std::vector<std::string> warnings;
};
// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ResolveScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(ResolveScenarios, KeepsAnswersInProviderOrderAndReportsTheRest) {
  const Scenario& s = GetParam();
  const auto fakes = providers_for(s.answers);
  auto [tx, rx] = rt::channel<AgentEvent>(8);
  // Has to be created before the resolution runs, so that it catches the records written during
  // the run.
  trace::CaptureSink logs;
  const auto results = resolve(as_providers(fakes), "prompt", "s1", tx);

  // A list must come back even when every provider failed, as in AllFail, where kept is empty.
  ASSERT_TRUE(results.has_value());
  std::vector<std::string> kept;
  for (const ContextResult& r : *results) kept.push_back(r.provider);
  EXPECT_EQ(kept, s.kept);
  // Providers that fail are asked exactly once too: there is no second try.
  for (const auto& fake : fakes) EXPECT_EQ(fake->queries().size(), 1u) << fake->name();

  const auto events = drain(rx);
  // One event before and one after, and nothing for a single failing provider. The size is
  // asserted first because both elements are indexed below.
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> names;
  // The first event names all the providers asked, including those whose answers are later
  // dropped.
  for (const auto& fake : fakes) names.push_back(fake->name());
  ASSERT_NE(events[0].get<AgentEvent::ContextResolving>(), nullptr);
  EXPECT_EQ(events[0].get<AgentEvent::ContextResolving>()->providers, names);
  const auto* resolved = events[1].get<AgentEvent::ContextResolved>();
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->total_items, s.total_items);
  EXPECT_EQ(resolved->total_tokens, s.total_tokens);

  // Other levels are ignored, so extra debug or info records do not break the comparison.
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.level == trace::Level::Warn) warnings.push_back(record.message);
  }
  EXPECT_EQ(warnings, s.warnings);
  const auto started = logs.find("Context resolution started");
  ASSERT_EQ(started.size(), 1u);
  // Counts the providers asked, not the results kept. The size is asserted before the index, and
  // field() is dereferenced, so the record has to carry that field.
  EXPECT_EQ(*started[0].field("qavo.context.providers"), trace::Value(std::uint64_t{s.answers.size()}));
  const auto completed = logs.find("Context resolution completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].level, trace::Level::Info);
  // The completion record must show the same totals as the ContextResolved event.
  EXPECT_EQ(*completed[0].field("context_items"), trace::Value(s.total_items));
  EXPECT_EQ(*completed[0].field("context_tokens"), trace::Value(s.total_tokens));
}

// In SecondFailsThirdEmpty the third provider succeeds with no items. Its result is dropped
// without a warning and its 5 tokens are not counted, so the totals are 1 item and 10 tokens, not
// 15. In AThrowingProviderCountsAsFailed the exception text ends up in the same warning form as a
// returned error, and the other provider's 3 items and 7 tokens remain.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResolveScenarios,
    ::testing::Values(Scenario{"AllKept", {ok(1, 10), ok(2, 20), ok(3, 30)}, {"p0", "p1", "p2"}, 6, 60, {}},
                      Scenario{"FirstFails",
                               {fails("index offline"), ok(2, 30)},
                               {"p1"},
                               2,
                               30,
                               {"Context provider 'p0' failed: index offline"}},
                      Scenario{"SecondFailsThirdEmpty",
                               {ok(1, 10), fails("boom"), ok(0, 5)},
                               {"p0"},
                               1,
                               10,
                               {"Context provider 'p1' failed: boom"}},
                      Scenario{"AllFail",
                               {fails("a"), fails("b")},
                               {},
                               0,
                               0,
                               {"Context provider 'p0' failed: a", "Context provider 'p1' failed: b"}},
                      Scenario{"AThrowingProviderCountsAsFailed",
                               {throws("bad state"), ok(3, 7)},
                               {"p1"},
                               3,
                               7,
                               {"Context provider 'p0' failed: bad state"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveContext, EveryProviderGetsTheSameQueryFromPromptAndSessionId) {
  // Runs once without a session id and once with one; fresh fakes each time keep the recorded
  // queries apart.
  for (const std::optional<std::string>& session :
       {std::optional<std::string>{}, std::optional<std::string>{"s9"}}) {
    const auto fakes = providers_for({ok(1, 1), fails("x")});
    resolve(as_providers(fakes), "find the parser", session, std::nullopt);
    for (const auto& fake : fakes) {
      const auto queries = fake->queries();
      ASSERT_EQ(queries.size(), 1u);
      const ContextQuery& q = queries[0];
      EXPECT_EQ(q.query, "find the parser");
      // A missing session id reaches the providers as an empty string, not as an absent value.
      EXPECT_EQ(q.session_id, std::optional<std::string>(session.value_or("")));  // present even when empty
      EXPECT_EQ(q.context_types, std::vector<ContextType>{ContextType::Resource});
      // The limits are those of a newly made ContextQuery: the resolution adds none of its own.
      EXPECT_EQ(q.max_results, 10u);
      EXPECT_EQ(q.max_tokens, 4000u);
    }
  }
}

TEST(ResolveContext, WithoutEventSenderResultsAreUsedButCompletionIsNotLogged) {
  const auto fakes = providers_for({ok(2, 4)});
  trace::CaptureSink logs;
  // The last argument is the absent event sender. The start is still logged, but the completion
  // record depends on there being a sender.
  const auto results = resolve(as_providers(fakes), "p", std::nullopt, std::nullopt);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 1u);
  EXPECT_EQ(logs.find("Context resolution started").size(), 1u);
  EXPECT_TRUE(logs.find("Context resolution completed").empty());
}

TEST(ResolveContext, AGoneReceiverLosesTheEventsOnly) {
  const auto fakes = providers_for({ok(1, 1)});
  std::optional<rt::Sender<AgentEvent>> tx;
  {
    // The receiver goes out of scope with this block while the sender is moved out and lives on,
    // so the resolution later sends into a channel nobody reads.
    auto [sender, receiver] = rt::channel<AgentEvent>(1);
    tx = std::move(sender);
  }
  const auto results = resolve(as_providers(fakes), "p", "s1", tx);
  ASSERT_TRUE(results.has_value());
  // A failed send must not cost the caller the results, nor leave the resolution waiting for room
  // in the channel.
  EXPECT_EQ(results->size(), 1u);
}

// p0 can only answer after p1 has answered: waiting for each in turn would
// never end. The results still come in provider order, and the slow answer
// is waited for however long it takes (no time limit of its own).
TEST(ResolveContext, QueriesRunTogetherAndKeepProviderOrder) {
  const auto fakes = providers_for({ok(1, 1), ok(2, 2)});
  rt::CancellationToken p1_answered;
  // Both fakes hold the same token: p1 cancels it when it answers, which opens the gate of p0. If
  // p0 were awaited before p1 was started, the run would hit the ten-second limit in resolve and
  // fail.
  fakes[0]->gate = p1_answered;
  fakes[1]->answered = p1_answered;
  const auto results = resolve(as_providers(fakes), "p", "s1", std::nullopt);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  // p1 finishes first here, so this order shows that results are placed by provider and not by
  // completion.
  EXPECT_EQ((*results)[0].provider, "p0");
  EXPECT_EQ((*results)[1].provider, "p1");
}

// Sends a fixed prompt and reply, so the tests vary only the providers and the session id. The
// time limit turns a wait that never ends into a failure.
void notify(ContextProviders providers, std::optional<std::string> session_id) {
  auto bounded =
      rt::block_on(rt::timeout(10s, notify_turn_complete(std::move(providers), std::move(session_id),
                                                         "the prompt", "the [REDACTED] reply")));
  EXPECT_TRUE(bounded.has_value()) << "the notification did not finish";
}

TEST(NotifyTurnComplete, WithoutSessionIdNoProviderIsCalled) {
  const auto fakes = providers_for({ok(1, 1), ok(1, 1)});
  trace::CaptureSink logs;
  notify(as_providers(fakes), std::nullopt);
  // Without a session id the notification ends quietly: no provider sees the turn and nothing is
  // logged.
  for (const auto& fake : fakes) EXPECT_TRUE(fake->turns().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST(NotifyTurnComplete, CallsEveryProviderTogetherAndLogsFailuresInOrder) {
  // The query answers are not used in this test; what counts is turn_answer, which stays a success
  // for p1.
  const auto fakes = providers_for({ok(0, 0), ok(0, 0), ok(0, 0)});
  fakes[0]->turn_answer = std::unexpected(Error("store full"));
  // Context added to an error is put in front of its cause, so this one prints as "flush failed:
  // disk".
  fakes[2]->turn_answer = std::unexpected(Error(Error("disk").context("flush failed")));
  rt::CancellationToken p1_done;  // p0 finishes only after p1
  fakes[0]->gate = p1_done;
  fakes[1]->answered = p1_done;
  trace::CaptureSink logs;
  notify(as_providers(fakes), "s1");
  // The failure of p0 must not keep the others from being called, and each gets the same three
  // strings once.
  for (const auto& fake : fakes) {
    const auto turns = fake->turns();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].session_id, "s1");
    EXPECT_EQ(turns[0].prompt, "the prompt");
    EXPECT_EQ(turns[0].response, "the [REDACTED] reply");
  }
  std::vector<std::string> warnings;
  for (const auto& record : logs.records()) {
    if (record.level == trace::Level::Warn) warnings.push_back(record.message);
  }
  // p0 is held back until p1 is done, yet its warning comes before the one for p2: the order
  // follows the provider list, not the time of finishing. p1 succeeded and leaves no record.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Context provider 'p0' on_turn_complete failed: store full",
                                      "Context provider 'p2' on_turn_complete failed: flush failed: disk"}));
}

}  // namespace
}  // namespace qavo
