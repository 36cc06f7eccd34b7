// The run entry: its log records, the observing hook of a run's outcome,
// and cancellation through the caller's token.
#include <gtest/gtest.h>

#include <future>

#include "cpp/platform/process/process_test_support.hpp"
#include "loop_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

using hooks::OnErrorEvent;
using hooks::PostResponseEvent;
using proc::test_support::eventually;

// Fixture for runs started through the loop's public entry points. The loop gets a FakeHooks
// engine, whose events fired() reads back, while the capture sink collects the log records, so one
// run can be checked from both sides.
class RunEntryTest : public LoopTest {
 protected:
  // The hooks member is declared further down, yet it is ready here: default member initializers
  // run before the constructor body. The config and the tests share one FakeHooks object, so
  // fired() sees what the loop delivers.
  RunEntryTest() {
    loop_config.max_tool_rounds = 7;
    loop_config.hook_engine = hooks;
    add_tool("probe", answers("ok"));
  }

  // One tool call, then the final reply; or, with max_tool_rounds 1, a
  // failure after the tool phase ("Max tool rounds (1) exceeded").
  void script_two_turns(llm::TokenUsage last = usage_of(10, 5, 15)) {
    // The usage of this turn adds to that of the last one: with the default argument the run's
    // total is 2 + 15 = 17 tokens, the number the completion record is checked against.
    client->push(reply_step(tool_reply({{"c1", "probe", json::Value::object()}}, usage_of(1, 1, 2))));
    client->push(reply_step(text_reply("Done.", last)));
  }

  // A hooked prompt run, as a session's send makes it; without the token
  // nothing outside can stop it, as for a child run.
  RunOutcome run_session(std::optional<std::string> session_id, bool with_token = true) {
    return run_with(
        make_loop(),
        [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
          // The event sender is moved into the request, so this callable serves a single run.
          // Passing nullopt for the token differs from passing a token nobody cancels: the run
          // then has no outside stop at all.
          return loop.run_prompt({}, "go",
                                 {.session_id = session_id,
                                  .events = std::move(tx),
                                  .cancel = with_token ? std::optional(cancel) : std::nullopt,
                                  .observation = agent::RunObservation::Hooked});
        },
        true);
  }

  template <class P>
  std::vector<P> fired() const {
    // Collects copies, so the result stays valid after the list being walked is gone. get yields
    // null for an event of another type, which is how the filter works.
    std::vector<P> out;
    for (const auto& e : hooks->fired())
      if (auto* p = e.get<P>()) out.push_back(*p);
    return out;
  }
  // Waits for the detached hook of a run's outcome.
  template <class P>
  bool eventually_fired() const {
    // Each poll reads the events afresh. Wait for this before counting events: run_session may
    // return before the detached hook has started, and a count taken at once could be zero.
    return eventually([&] { return !fired<P>().empty(); });
  }

  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  // Records pile up over the runs of one test, so a test that looks for the same message after
  // several runs has to clear the sink in between.
  trace::CaptureSink capture;
};

// The one record of a message.
std::optional<trace::LogRecord> only(const std::vector<trace::LogRecord>& records) {
  // ASSERT macros cannot be used in a function that returns a value. The wrong count is therefore
  // recorded here, and the empty result lets the caller's ASSERT_TRUE stop the test before it
  // reads a field.
  EXPECT_EQ(records.size(), 1u);
  if (records.size() != 1) return std::nullopt;
  return records[0];
}

// Checks that a run writes one start record and exactly one outcome record, at level Info for
// success and Warn for failure. A missing session id is shown as "none", while an empty one stays
// empty, so the two can be told apart in the log.
TEST_F(RunEntryTest, LogsTheStartAndTheOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> session_id;
    std::string shown;  // qavo.session.id
    bool fails;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, "none", false},
      {"empty session id", std::string(), "", false},
      {"a session", std::string("s1"), "s1", false},
      {"a failing run", std::string("s1"), "s1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second case would find two start records and only() would reject them.
    capture.clear();
    client = std::make_shared<FakeLlmClient>();
    // With a limit of 1 the first reply uses up the only turn: its tool call runs, then the run
    // fails and the final reply is never asked for. The new client above keeps that unused reply
    // out of the next case.
    loop_config.max_tool_rounds = c.fails ? 1 : 7;
    script_two_turns();
    auto out = run_session(c.session_id);
    ASSERT_EQ(out.result.has_value(), !c.fails);

    const auto started = only(capture.find("qavo.agent.execute started"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->level, trace::Level::Info);
    EXPECT_EQ(*started->field("qavo.session.id"), trace::Value(c.shown));
    EXPECT_EQ(*started->field("qavo.agent.max_turns"), trace::Value(std::uint64_t{c.fails ? 1u : 7u}));
    if (c.fails) {
      EXPECT_TRUE(capture.find("qavo.agent.execute completed").empty());
      const auto failed = only(capture.find("qavo.agent.execute failed"));
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->level, trace::Level::Warn);
      EXPECT_EQ(*failed->field("error"), trace::Value(std::string("Max tool rounds (1) exceeded")));
    } else {
      EXPECT_TRUE(capture.find("qavo.agent.execute failed").empty());
      const auto completed = only(capture.find("qavo.agent.execute completed"));
      ASSERT_TRUE(completed);
      EXPECT_EQ(completed->level, trace::Level::Info);
      EXPECT_EQ(*completed->field("qavo.agent.tool_calls_count"), trace::Value(std::uint64_t{1}));
      EXPECT_EQ(*completed->field("qavo.llm.total_tokens"), trace::Value(std::uint64_t{17}));
    }
  }
}

TEST_F(RunEntryTest, ASuccessFiresOnePostResponseTimedFromTheEntry) {
  // 2^32, one more than 32 bits can hold. It makes the prompt and total counts overflow the hook's
  // narrower counters, while the completion count stays small.
  constexpr std::uint64_t kBig = std::uint64_t{1} << 32;
  add_tool("slow",
           [](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             // The wait sits inside the tool, so a duration measured from any point after the tool
             // phase would fall short of the 40 ms expected below.
             co_await rt::sleep(std::chrono::milliseconds(40));
             co_return tools::ToolOutput::success("slept");
           });
  client->push(reply_step(tool_reply({{"c1", "slow", json::Value::object()}}, usage_of(1, 1, 2))));
  client->push(reply_step(text_reply("Done.", usage_of(kBig + 5, 7, kBig + 12))));
  auto out = run_session("s1");
  ASSERT_TRUE(out.result) << out.error();
  ASSERT_TRUE(eventually_fired<PostResponseEvent>());

  const auto posts = fired<PostResponseEvent>();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].session_id, "s1");
  EXPECT_EQ(posts[0].response_text, "Done.");
  EXPECT_EQ(posts[0].tool_calls_count, out.result->tool_calls_count);
  // Both turns are summed before the cut: 1 + (kBig + 5) gives 6, 1 + 7 gives 8, and 2 + (kBig +
  // 12) gives 14.
  EXPECT_EQ(posts[0].usage.prompt_tokens, 6);  // the low 32 bits of kBig + 6
  EXPECT_EQ(posts[0].usage.completion_tokens, 8);
  EXPECT_EQ(posts[0].usage.total_tokens, 14);
  EXPECT_GE(posts[0].duration_ms, 40u);  // the whole run, its tool phase included
  EXPECT_TRUE(fired<OnErrorEvent>().empty());
}

// The failing counterpart: one on_error event with the run's own error text, and no post-response
// event. It also covers a run that has neither a session id nor a cancellation token.
TEST_F(RunEntryTest, AFailureFiresOnErrorWithThePhase) {
  loop_config.max_tool_rounds = 1;
  script_two_turns();
  auto out = run_session(std::nullopt, false);
  ASSERT_FALSE(out.result);
  ASSERT_TRUE(eventually_fired<OnErrorEvent>());
  const auto errors = fired<OnErrorEvent>();
  ASSERT_EQ(errors.size(), 1u);
  // The hook gets an empty string for a missing session id, unlike the log record, which says
  // "none".
  EXPECT_EQ(errors[0].session_id, "");
  EXPECT_EQ(errors[0].error_type, hooks::ErrorType::Other);
  EXPECT_EQ(errors[0].error_message, "Max tool rounds (1) exceeded");
  EXPECT_EQ(errors[0].context, (json::Value{{"phase", "execute"}}));
  EXPECT_TRUE(fired<PostResponseEvent>().empty());
}

TEST_F(RunEntryTest, CancellingTheCallersTokenStopsTheRun) {
  auto step = reply_step(text_reply("never"));
  // Holds the scripted reply back. It is released in the last line of the test, after the run has
  // ended, so the reply cannot be what ended the run.
  step.hold = std::make_shared<rt::CancellationToken>();
  step.started = std::make_shared<rt::CancellationToken>();
  client->push(step);
  // run_session blocks until the run is over, so it needs a thread of its own while this one waits
  // for the model call and cancels.
  auto pending = std::async(std::launch::async, [&] { return run_session("s1"); });
  // Cancelling before the model call is under way could end the run at an earlier point, and the
  // test would no longer cover a call in progress.
  ASSERT_TRUE(rt::block_on(rt::timeout(std::chrono::seconds(10), step.started->cancelled())));
  cancel.cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = pending.get();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Operation cancelled by user");
  const auto failed = only(capture.find("qavo.agent.execute failed"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed->field("error"), trace::Value(std::string("Operation cancelled by user")));

  // Looks for the event by its phase instead of counting: other on_error events may be fired as
  // well, and they are not what this test is about.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fired<OnErrorEvent>())
      if (e.context == json::Value{{"phase", "execute"}}) return true;
    return false;
  }));
  for (const auto& e : fired<OnErrorEvent>()) {
    if (e.context != json::Value{{"phase", "execute"}}) continue;
    EXPECT_EQ(e.session_id, "s1");
    EXPECT_EQ(e.error_message, "Operation cancelled by user");
  }
  step.hold->cancel();
}

// Three runs share one hook engine: a run from messages that succeeds, one that fails, and a
// hooked session run. Only the last may leave an event behind, although all three are logged.
TEST_F(RunEntryTest, ARunFromMessagesIsLoggedButFiresNoHookOfItsOwn) {
  const std::vector<llm::Message> messages = {llm::Message::user("go")};
  auto from_messages = [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
    return loop.run_messages(messages,
                             {.events = std::move(tx), .observation = agent::RunObservation::Logged});
  };
  client->push(reply_step(text_reply("Done.")));
  auto ok = run_with(make_loop(), from_messages, true);
  ASSERT_TRUE(ok.result) << ok.error();
  const auto started = only(capture.find("qavo.agent.execute_from_messages started"));
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->field("qavo.session.id"), trace::Value(std::string("none")));
  EXPECT_EQ(capture.find("qavo.agent.execute_from_messages completed").size(), 1u);
  // The two entries log under different names, so a run from messages must not appear as a plain
  // execute.
  EXPECT_TRUE(capture.find("qavo.agent.execute started").empty());

  loop_config.max_tool_rounds = 1;
  script_two_turns();
  auto failed = run_with(make_loop(), from_messages, true);
  ASSERT_FALSE(failed.result);
  const auto warned = only(capture.find("qavo.agent.execute_from_messages failed"));
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned->field("error"), trace::Value(std::string("Max tool rounds (1) exceeded")));

  // A session run's failure afterwards is the only on_error: the detached
  // hooks of the earlier runs would have started before it.
  client = std::make_shared<FakeLlmClient>();
  script_two_turns();
  // The limit is still 1 from above, so this run fails too and fires the one on_error that the
  // count below expects.
  ASSERT_FALSE(run_session(std::nullopt).result);
  ASSERT_TRUE(eventually_fired<OnErrorEvent>());
  EXPECT_EQ(fired<OnErrorEvent>().size(), 1u);
  EXPECT_TRUE(fired<PostResponseEvent>().empty());
}

}  // namespace
}  // namespace qavo::testing
