// Model-call attempts: streaming, fallback, retries and the circuit breaker,
// the tools offered, and cancellation at every wait.
#include <future>

#include <gtest/gtest.h>

#include "llm/anthropic/client.hpp"
#include "loop_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "security/default_security_provider.hpp"
#include "support/fake_http_client.hpp"
#include "support/sleep_log.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {

using protocol::AgentEvent;
using Types = std::vector<std::string>;

class ModelCallTest : public LoopTest {
 protected:
  // Looks at the current client, so after a test has replaced the client this is the first request
  // of the newer run. at() throws if no request was made.
  std::vector<llm::ToolDefinition> first_request_tools() const { return client->requests().at(0).tools; }
  trace::CaptureSink capture;
};

// A stream that yields the piece "never " and then ends without its final response. Without an
// error item it simply closes; with one, the stream ends in that error. Exactly one of the two
// endings is set, and the full reply text is not meant to arrive.
FakeLlmClient::Step stream_cut_off(std::optional<std::string> error_item = std::nullopt) {
  FakeLlmClient::Step s;
  s.reply = text_reply("never complete");
  s.pieces = std::vector<llm::StreamEvent>{llm::StreamEvent::TextDelta{"never "}};
  s.close_without_done = !error_item;
  s.stream_error = std::move(error_item);
  return s;
}

// When the stream cannot be set up, the same attempt asks again with a plain call. That reply
// comes whole, so even a streamed run has no text_delta here.
TEST_F(ModelCallTest, FallbackAfterAFailedStreamSetupSendsNoPieces) {
  client->push(error_step("setup refused"));
  client->push(reply_step(text_reply("From the fallback.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.result->text, "From the fallback.");
  EXPECT_EQ(out.types(), (Types{"agent_start", "turn_start", "turn_end", "agent_end"}));
  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].streaming);
  EXPECT_FALSE(requests[1].streaming);
  // The fallback has to repeat the same question; only the way of asking may differ.
  EXPECT_EQ(requests[1].messages, requests[0].messages);
  EXPECT_EQ(requests[1].system, requests[0].system);
  auto warns = capture.find("LLM streaming setup failed; falling back to non-streaming completion");
  ASSERT_EQ(warns.size(), 1u);
}

// How many attempts a turn gets and how the final message is worded. A plain turn follows the
// threshold, with 0 taken as 1. A streamed turn stops after two attempts even when the threshold
// is 5. Giving up after a single attempt reads "LLM call failed", after more of them the circuit
// breaker is named with the count.
TEST_F(ModelCallTest, FailuresRetryUntilTheTurnGivesUp) {
  struct Case {
    std::string name;
    bool streamed;
    std::uint32_t threshold;
    std::vector<FakeLlmClient::Step> steps;
    std::size_t calls;
    std::string message;
  };
  // calls counts requests, not attempts. The last case has a threshold of 1 and still makes two
  // requests, because the refused stream and its fallback belong to one attempt; its message
  // therefore carries both errors.
  const std::vector<Case> cases = {
      {"plain, default threshold",
       false,
       3,
       {error_step("provider down")},
       3,
       "LLM circuit breaker triggered: failed after 3 attempt(s): provider down"},
      {"plain, threshold 0 is 1",
       false,
       0,
       {error_step("provider down")},
       1,
       "LLM call failed: provider down"},
      {"streamed turns try twice",
       true,
       5,
       {stream_cut_off()},
       2,
       "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final response"},
      {"streamed, threshold 1",
       true,
       1,
       {stream_cut_off("upstream reset")},
       1,
       "LLM call failed: Stream ended without final response: upstream reset"},
      {"setup and fallback fail",
       true,
       1,
       {error_step("no stream"), error_step("no reply")},
       2,
       "LLM call failed: LLM streaming call failed (no stream); non-streaming fallback also failed: no "
       "reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    for (const auto& s : c.steps) client->push(s);
    // A lone step stands for a lasting failure and answers the later calls too. In the first case
    // it is pushed once and repeated for attempts two and three. A script of two steps is played
    // as written.
    if (c.steps.size() == 1) client->repeat(c.steps[0]);
    loop_config.circuit_breaker_threshold = c.threshold;
    auto out = run("go", c.streamed);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.error(), c.message);
    EXPECT_EQ(client->calls(), c.calls);
    if (c.streamed) {
      EXPECT_EQ(out.types().back(), "error");
      // The event carries the same text as the returned error, so a listener and the caller learn
      // the same thing.
      EXPECT_EQ(out.of<AgentEvent::Error>().back().message, c.message);
      EXPECT_EQ(out.of<AgentEvent::TurnStart>().size(), 1u);  // retries stay in the turn
    }
  }
}

// Pieces go out as they arrive and are not taken back when the stream breaks. The receiver gets
// "never " from the first attempt and then "Second try." from the second, both inside one turn.
TEST_F(ModelCallTest, PiecesOfABrokenStreamAreForwardedBeforeTheFailure) {
  client->push(stream_cut_off());
  client->push(reply_step(text_reply("Second try.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.types(),
            (Types{"agent_start", "turn_start", "text_delta", "text_delta", "turn_end", "agent_end"}));
  EXPECT_EQ(out.of<AgentEvent::TextDelta>()[0].text, "never ");
  EXPECT_EQ(capture.find("LLM call failed, will retry").size(), 1u);
  EXPECT_TRUE(client->requests().at(1).streaming);  // no plain call inside the attempt
}

// The streamed reply is redacted as the final one is, a secret split across
// two pieces included; what a secret may continue waits for the next piece
// and comes before the reply's tool call.
TEST_F(ModelCallTest, StreamedTextIsRedactedAsItStreams) {
  loop_config.security_provider = security::DefaultSecurityProvider::with_config({});
  add_tool("probe", answers("ok"));
  FakeLlmClient::Step step = reply_step(tool_reply({{"c1", "probe", json::Value::object()}}));
  // The key is cut after "sk-abcdefghij", so the first piece may not be forwarded whole: its end
  // could still grow into a secret, and does. The third piece ends in "ops@exam", which could
  // become a mail address. No more text follows, only the tool call, so the held part has to be
  // released at that point.
  step.pieces = std::vector<llm::StreamEvent>{
      llm::StreamEvent::TextDelta{"Your key sk-abcdefghij"}, llm::StreamEvent::TextDelta{"klmnopqrstuvwx is"},
      llm::StreamEvent::TextDelta{" set; mail ops@exam"}, llm::StreamEvent::ToolUseStart{"c1", "probe"}};
  client->push(step);
  client->push(reply_step(text_reply("Done.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  std::string before_tool, after_tool;
  bool tool_started = false;
  for (const auto& event : out.events) {
    // Splits the text at the start of the tool. Held text that came out too late would land in
    // after_tool and fail both comparisons below.
    tool_started = tool_started || event.get<AgentEvent::ToolStart>() != nullptr;
    const auto* delta = event.get<AgentEvent::TextDelta>();
    if (!delta) continue;
    EXPECT_EQ(delta->text.find("sk-"), std::string::npos) << delta->text;
    (tool_started ? after_tool : before_tool) += delta->text;
  }
  // The two halves of the key give one marker, and the unfinished address comes out unchanged
  // because nothing completed it.
  EXPECT_EQ(before_tool, "Your key [REDACTED:API_KEY] is set; mail ops@exam");
  EXPECT_EQ(after_tool, "Done.");
}

// A failure the layer below calls final (the provider refused the request
// itself, or its retries were spent) is neither sent again as a waiting
// call nor retried by the turn; a fallback that fails as the stream did
// says so once.
TEST_F(ModelCallTest, FinalFailuresAreNotRepeated) {
  struct Case {
    std::string name;
    bool streamed;
    std::vector<FakeLlmClient::Step> steps;
    std::size_t calls;
    std::string message;
  };
  // error_step alone gives a failure that may be tried again; this marks it as final.
  auto final_step = [](std::string message) {
    auto s = error_step(std::move(message));
    s.error_retry = Error::Retry::final;
    return s;
  };
  // A final failure of the stream set-up costs one call: no fallback, no second attempt. With
  // ordinary failures it is four, two attempts of a stream and a fallback each, and since both say
  // "504 busy" the message says it once. In the last case the two errors differ, so both are
  // named, and the final one stops the turn after its first attempt.
  const std::vector<Case> cases = {
      {"streamed", true, {final_step("401 bad key")}, 1, "LLM call failed: 401 bad key"},
      {"plain", false, {final_step("401 bad key")}, 1, "LLM call failed: 401 bad key"},
      {"fallback fails as the stream did",
       true,
       {error_step("504 busy"), error_step("504 busy"), error_step("504 busy"), error_step("504 busy")},
       4,
       "LLM circuit breaker triggered: failed after 2 attempt(s): 504 busy"},
      {"fallback's final failure",
       true,
       {error_step("no stream"), final_step("401 bad key")},
       2,
       "LLM call failed: LLM streaming call failed (no stream); non-streaming fallback also failed: 401 bad "
       "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>(c.steps);
    auto out = run("go", c.streamed);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.error(), c.message);
    EXPECT_EQ(client->calls(), c.calls);
  }
}

// The real client under the loop: a 401 is sent once, a 429 that lasts as
// many times as the retry policy allows, and not again by the fallback or
// the turn.
TEST_F(ModelCallTest, ProviderRefusalsAndSpentRetriesSendNoMoreRequests) {
  struct Case {
    std::uint16_t status;
    bool streamed;
    std::size_t requests;
  };
  // The 429 cases expect four requests, the first and three repeats by the client itself. If the
  // loop did not honour the final mark, a streamed turn could reach 4 * 2 * 2 = 16, with a
  // fallback and a second attempt on top.
  for (const Case c : {Case{401, true, 1}, Case{401, false, 1}, Case{429, true, 4}, Case{429, false, 4}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.streamed ? " streamed" : " plain"));
    auto http = std::make_shared<FakeHttpClient>();
    // More answers than the expected four, and of both kinds, so that an unwanted request meets
    // the same refusal and shows in the count.
    for (int i = 0; i < 16; ++i) {
      http->push_response(c.status, R"({"error":{"message":"provider says no"}})");
      http->push_streaming(FakeStream::error(c.status, R"({"error":{"message":"provider says no"}})"));
    }
    auto model = std::make_shared<llm::AnthropicClient>(
        llm::AnthropicClient("key", "m")
            .with_base_url("http://127.0.0.1:9")
            .with_http_client(http)
            .with_retry_env(recording_env(std::make_shared<SleepLog>())));
    // Built by hand because make_loop would use the fixture's scripted client, and this test needs
    // the real one.
    agent::AgentLoop loop(model, executor, tools::ToolContext(workspace.path()), loop_config, lane_queue,
                          quick_timings());
    auto out = run_with(
        std::move(loop),
        [&](const agent::AgentLoop& l, std::optional<agent::EventSender> tx) {
          return l.run_prompt({}, "go", {.events = std::move(tx), .cancel = cancel});
        },
        c.streamed);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(http->requests().size(), c.requests);
    const std::string& text = out.error();
    // The provider's words appear once and only once: they reach the caller, and no layer on the
    // way repeats them.
    const auto first = text.find("provider says no");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("provider says no", first + 1), std::string::npos) << text;
  }
}

// With a threshold of 1 the first failure ends the turn. Three hooks fire: pre-prompt, the start
// of the call and the error.
TEST_F(ModelCallTest, GivingUpFiresOnErrorBeforeTheErrorEvent) {
  auto hooks = std::make_shared<FakeHooks>();
  loop_config.hook_engine = hooks;
  loop_config.circuit_breaker_threshold = 1;
  client->push(error_step("provider down"));
  auto out = run("go", false, {}, std::string("s-1"));
  ASSERT_FALSE(out.result);
  // The hook runs detached: wait for it, bounded.
  ASSERT_TRUE(hooks->wait_for_count(3, std::chrono::seconds(10)));
  auto fired = hooks->fired();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].event_type(), hooks::HookEventType::PrePrompt);
  EXPECT_EQ(fired[1].event_type(), hooks::HookEventType::GenerateStart);
  auto* on_error = fired[2].get<hooks::OnErrorEvent>();
  ASSERT_NE(on_error, nullptr);
  EXPECT_EQ(on_error->session_id, "s-1");
  EXPECT_EQ(on_error->error_type, hooks::ErrorType::LlmFailure);
  EXPECT_EQ(on_error->error_message, "LLM call failed: provider down");
  // Both numbers count from one, so this is the first attempt of the first turn.
  EXPECT_EQ(on_error->context, (json::Value{{"attempt", 1}, {"turn", 1}}));
}

// The first run offers all configured tools by name, whatever order they were added in. The second
// offers only those that are both configured and in the index: "alpha" has no entry and drops out,
// and "unconfigured" has an entry but no definition to offer.
TEST_F(ModelCallTest, OfferedToolsAreSortedAndNarrowedByTheIndex) {
  for (const char* name : {"zeta", "alpha", "mid"})
    loop_config.tools.push_back({name, "", json::Value::object()});
  client->push(reply_step(text_reply("Finished.")));
  auto plain = run("go");
  ASSERT_TRUE(plain.result);
  std::vector<std::string> names;
  for (const auto& t : first_request_tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  ToolIndex index;
  index.enabled = false;  // every entry matches
  index.entries["zeta"] = ToolEntry{"zeta", "", {}, false};
  index.entries["mid"] = ToolEntry{"mid", "", {}, false};
  index.entries["unconfigured"] = ToolEntry{"unconfigured", "", {}, false};
  loop_config.tool_index = index;
  // Replaced so that first_request_tools reads the narrowed run and not the plain one.
  client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("Finished.")));
  auto narrowed = run("go");
  ASSERT_TRUE(narrowed.result);
  names.clear();
  for (const auto& t : first_request_tools()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mid", "zeta"}));
}

// The loop's registry as it is at each ask, as a session's runs follow theirs.
struct RegistrySource final : agent::ToolSource {
  explicit RegistrySource(std::shared_ptr<tools::ToolRegistry> r) : registry(std::move(r)) {}
  // Asks the registry each time and keeps no list of its own, so a tool registered during a run is
  // in the next answer.
  std::shared_ptr<const List> current() const override { return registry->shared_definitions(); }
  std::shared_ptr<tools::ToolRegistry> registry;
};

// A tool that joins the source during a call is offered at the run's next
// model call, and runs there; the list the run began with is not kept.
TEST_F(ModelCallTest, EachCallOffersTheSourcesToolsOfTheMoment) {
  // Held weakly: the registry holds the tool.
  std::weak_ptr<tools::ToolRegistry> weak_registry = registry;
  add_tool("grow",
           [weak_registry](const json::Value&,
                           const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             // Registers the second tool while the first is still running. A strong pointer here
             // would make a ring of registry, tool and body that is never freed.
             if (auto r = weak_registry.lock()) r->register_tool(FakeTool::answering("grown", "grown ran"));
             co_return tools::ToolOutput::success("grew");
           });
  // From here the offer comes from the registry. "grown" is never put in loop_config.tools, so it
  // can only reach the second request through this source.
  loop_config.tool_source = std::make_shared<RegistrySource>(registry);
  client->push(reply_step(tool_reply({{"c1", "grow", json::Value::object()}})));
  client->push(reply_step(tool_reply({{"c2", "grown", json::Value::object()}})));
  client->push(reply_step(text_reply("done")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  auto names = [&](std::size_t i) {
    Types offered;
    for (const auto& t : requests[i].tools) offered.push_back(t.name);
    return offered;
  };
  EXPECT_EQ(names(0), (Types{"grow"}));
  EXPECT_EQ(names(1), (Types{"grow", "grown"}));
  // The last message of the third request holds the result of the call to "grown". Its text shows
  // that the tool really ran, beyond being offered.
  const auto* ran = requests[2].messages.back().content.front().get<llm::ContentBlock::ToolResult>();
  ASSERT_TRUE(ran);
  EXPECT_EQ(std::get<std::string>(ran->content.form), "grown ran");
}

// Cancellation ends the run at whichever wait it is in, without an error
// event, an agent_end or a further model call.
TEST_F(ModelCallTest, CancellationEndsTheRunAtEveryWait) {
  struct Case {
    std::string name;
    bool streamed;
    std::function<void(FakeLlmClient&, std::shared_ptr<rt::CancellationToken>)> script;
  };
  // Each script leads the run to one wait and has reached signalled there. The tokens in hold and
  // mid_stream are created here and cancelled by nobody, so the scripted step stays pending and
  // only the run's own cancellation can end it.
  const std::vector<Case> cases = {
      {"stream set-up pending", true,
       [](FakeLlmClient& c, auto reached) {
         auto s = reply_step(text_reply("late"));
         s.hold = std::make_shared<rt::CancellationToken>();
         s.started = reached;
         c.push(s);
       }},
      {"fallback pending", true,
       [](FakeLlmClient& c, auto reached) {
         // The refused stream comes first, so that the held step is met by the fallback call.
         c.push(error_step("no stream"));
         auto s = reply_step(text_reply("late"));
         s.hold = std::make_shared<rt::CancellationToken>();
         s.started = reached;
         c.push(s);
       }},
      {"plain call pending", false,
       [](FakeLlmClient& c, auto reached) {
         auto s = reply_step(text_reply("late"));
         s.hold = std::make_shared<rt::CancellationToken>();
         s.started = reached;
         c.push(s);
       }},
      {"waiting for the next stream item", true,
       [](FakeLlmClient& c, auto reached) {
         auto s = reply_step(text_reply("late"));
         // Here the set-up succeeds and the stream itself stalls, so the signal comes from
         // streaming and not from started.
         s.mid_stream = std::make_shared<rt::CancellationToken>();
         s.streaming = reached;
         c.push(s);
       }},
      {"pausing before a retry", false,
       [](FakeLlmClient& c, auto reached) {
         auto s = error_step("provider down");
         c.push(s);
         auto second = reply_step(text_reply("never asked"));
         second.started = reached;  // not reached: the pause is cut short
         c.push(second);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    // A cancelled token stays cancelled, so each case needs a new one, set before its run starts.
    // The capture is cleared for a like reason: a message left by an earlier case would end the
    // wait below too soon.
    cancel = rt::CancellationToken();
    capture.clear();
    auto reached = std::make_shared<rt::CancellationToken>();
    c.script(*client, reached);
    const bool pause_case = c.name == "pausing before a retry";
    auto timings = quick_timings();
    // Ten minutes is far beyond the ten seconds allowed below, so the run can only finish in time
    // if cancellation cuts the pause short. With the usual millisecond it would go on to the
    // second step.
    if (pause_case) timings.retry_pause_unit = std::chrono::minutes(10);
    auto loop = make_loop(timings);

    // run_with blocks until the run is over, so it needs its own thread while this one waits for
    // the right moment and cancels.
    auto pending = std::async(std::launch::async, [&] {
      return run_with(
          std::move(loop),
          [&](const agent::AgentLoop& l, std::optional<agent::EventSender> tx) {
            return l.run_prompt({}, "go", {.events = std::move(tx), .cancel = cancel});
          },
          c.streamed);
    });
    // No step is pending during the pause, so there is no token to wait for; the logged warning
    // shows that the first attempt has failed.
    if (pause_case) {
      ASSERT_TRUE(capture.wait_for("LLM call failed, will retry", std::chrono::seconds(10)));
    } else {
      auto wait = rt::block_on(rt::timeout(std::chrono::seconds(10), reached->cancelled()));
      ASSERT_TRUE(wait.has_value());
    }
    // Only now, with the run known to have come this far, so that the wait named by the case is
    // what gets interrupted.
    cancel.cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out.result);
    // The caller still gets an error, but no event reports it. Plain runs send no events, so the
    // next two checks have substance only for the streamed cases.
    EXPECT_EQ(out.error(), "Operation cancelled by user");
    EXPECT_TRUE(out.of<AgentEvent::Error>().empty());
    EXPECT_TRUE(out.of<AgentEvent::AgentEnd>().empty());
    if (pause_case) {
      // The second step was scripted but never asked for: the failed first call remains the only
      // one.
      EXPECT_EQ(client->calls(), 1u);
    }
  }
}

}  // namespace
}  // namespace qavo::testing
