// The supervisor hook executor: which hook events go out as what, their
// payloads, the decision table, and failing open.
#include "vtq/hook_executor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "vtq/event_bound.hpp"

namespace qavo::vtq {
namespace {

using hooks::HookEvent;
using hooks::HookResult;
using testing::Harness;
using testing::kFast;

// The order is relied on: the tests pick events by index (0 is a tool call, 1 a finished tool
// call, 8 a prompt), and the table of expected messages below runs parallel to it.
std::vector<HookEvent> one_of_each_kind() {
  using namespace hooks;
  return {
      PreToolUseEvent{"s", "bash", json::Value{{"command", "ls"}}, "/w", {"read => ok"}},
      PostToolUseEvent{"s", "read", json::Value{{"file_path", "a"}},
                       ToolResultData{true, "out", std::nullopt, 12}},
      GenerateStartEvent{"s", "Fix it", "sys", "anthropic", "m", {"read"}},
      GenerateEndEvent{"s", "Fix it", "done", {}, TokenUsageInfo{1, 2, 3}, 4},
      SessionStartEvent{"s", std::nullopt, "anthropic", "m"},
      SessionEndEvent{"s", 10, 2, 99},
      SkillLoadEvent{"skill", {"t"}, std::nullopt, std::nullopt, 0},
      SkillUnloadEvent{"skill", {"t"}, 5},
      PrePromptEvent{"s", "hello", std::nullopt, 3},
      PostResponseEvent{"s", "reply", 2, TokenUsageInfo{10, 20, 30}, 400},
      OnErrorEvent{"s", ErrorType::LlmFailure, "boom", json::Value{{"attempt", 2}}},
  };
}

// The protocol kind, whether it is awaited, and the payload, per hook kind.
TEST(VtqHookExecutor, EachHookKindGoesOutAsItsProtocolEvent) {
  // Row i belongs to event i, and a null row means that nothing is sent. GenerateStart and
  // PrePrompt both go out as pre_prompt, but with different payloads. Members are listed
  // alphabetically because the dumped payload is compared as a string.
  const char* expected[] = {
      R"(request pre_action {"arguments":{"command":"ls"},"recent_tools":["read => ok"],"tool":"bash","working_directory":"/w"})",
      R"(notification post_action {"arguments":{"file_path":"a"},"result":{"duration_ms":12,"exit_code":null,"output":"out","success":true},"tool":"read"})",
      R"(request pre_prompt {"prompt":"Fix it","session_id":"s"})",
      nullptr,
      R"(notification session_start {"model_name":"m","model_provider":"anthropic","session_id":"s","system_prompt":null})",
      R"(notification session_end {"duration_ms":99,"session_id":"s"})",
      nullptr,
      nullptr,
      R"(request pre_prompt {"message_count":3,"prompt":"hello","system_prompt":null})",
      R"(notification post_action {"duration_ms":400,"response_text":"reply","tool_calls_count":2,"usage":{"completion_tokens":20,"prompt_tokens":10,"total_tokens":30}})",
      R"(notification error {"context":{"attempt":2},"error_message":"boom","error_type":"LlmFailure"})",
  };
  Harness h("stdio");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_TRUE(executor) << executor.error().text();
  trace::CaptureSink capture;
  std::vector<std::string> want;
  const auto events = one_of_each_kind();
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto result = rt::block_on((*executor)->fire(events[i]));
    // With an empty scenario every kind must continue without a replacement value, whether it was
    // awaited, sent without waiting or not sent at all.
    const auto* go_on = result.get<HookResult::Continue>();
    ASSERT_TRUE(go_on) << i;
    EXPECT_FALSE(go_on->value) << i;
    if (expected[i]) {
      want.push_back(expected[i]);
      // Detached sends may overtake each other: wait for each before the next.
      h.received_at_least(want.size() + 1);
    }
  }
  auto messages = h.messages();
  // The one message more than `want` is the handshake, which comes first; hence also the index i +
  // 1 below.
  ASSERT_EQ(messages.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& m = messages[i + 1];
    // In JSON-RPC a message with an id is a request that expects an answer, and one without is a
    // notification. That shows whether the executor waits for a decision.
    const std::string got = std::string(m.contains("id") ? "request " : "notification ") +
                            m["params"]["event_type"].get<std::string>() + " " +
                            json::dump(m["params"]["payload"]);
    EXPECT_EQ(got, want[i]);
  }
  // An event that is not sent leaves a log line naming its kind, once per event fired.
  const auto unmapped = capture.find("Event GenerateEnd not mapped to VTQ, allowing");
  EXPECT_EQ(unmapped.size(), 1u);
  EXPECT_EQ(capture.find("Event SkillLoad not mapped to VTQ, allowing").size(), 1u);
  EXPECT_NE((*executor)->debug_text().find("depth: 0"), std::string::npos);
}

// Checks the conversion by itself, without a supervisor: a decision is parsed from JSON,
// converted, and the result written as a short string to compare.
TEST(VtqHookExecutor, DecisionsBecomeHookResults) {
  struct Case {
    const char* decision;
    const char* expect;
  };
  // A missing payload and a null one differ: the first gives "continue" with no replacement, the
  // second replaces the value with null. An allow may carry a replacement just as a modify does.
  // An escalation becomes a block that keeps the reason, while its target does not show in the
  // result.
  const Case cases[] = {
      {R"({"decision":"allow"})", "continue"},
      {R"({"decision":"allow","modified_payload":{"prompt":"p2"}})", R"(continue {"prompt":"p2"})"},
      {R"({"decision":"modify","modified_payload":null})", "continue null"},
      {R"({"decision":"block","reason":"no","metadata":{"k":1}})", "block no"},
      {R"({"decision":"escalate","reason":"ask a human","escalation_target":"ops"})", "block ask a human"},
      {R"({"decision":"defer","retry_after_ms":500,"reason":"busy"})", "retry 500"},
  };
  for (const auto& c : cases) {
    auto result = to_hook_result(*json::from_value<Decision>(json::Value::parse(c.decision)));
    // This stays empty if the result is none of the three kinds, so an unexpected kind fails the
    // comparison.
    std::string got;
    if (const auto* k = result.get<HookResult::Continue>()) {
      got = k->value ? "continue " + json::dump(*k->value) : "continue";
    } else if (const auto* b = result.get<HookResult::Block>()) {
      got = "block " + b->reason;
    } else if (const auto* r = result.get<HookResult::Retry>()) {
      got = "retry " + std::to_string(r->delay_ms);
    }
    EXPECT_EQ(got, c.expect) << c.decision;
  }
}

TEST(VtqHookExecutor, AwaitedEventsUseTheSupervisorsDecision) {
  Harness h("ws", R"({"events":{"pre_action":{"decision":"block","reason":"no rm"}}})");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_TRUE(executor) << executor.error().text();
  auto blocked = rt::block_on((*executor)->fire(one_of_each_kind()[0]));
  ASSERT_TRUE(blocked.get<HookResult::Block>());
  EXPECT_EQ(blocked.get<HookResult::Block>()->reason, "no rm");
}

// A deferral is waited out (cut to the longest wait) and the supervisor asked
// again, whose next answer decides; one deferral too many refuses the action.
TEST(VtqHookExecutor, ADeferralIsWaitedOutThenAskedAgainWithinItsBound) {
  // A list gives one answer per question in turn, while a single object answers every question of
  // its kind. So the tool call is deferred once and then blocked, and the prompt is deferred for
  // as long as it is asked.
  Harness h("ws",
            R"({"events":{)"
            R"("pre_action":[{"decision":"defer","retry_after_ms":5},{"decision":"block","reason":"no"}],)"
            R"("pre_prompt":{"decision":"defer","retry_after_ms":3600000,"reason":"busy"}}})");
  // The longest wait is 20 ms, and a question may be repeated twice. That makes three questions at
  // most, so the third deferral is the one that refuses.
  const DeferralLimits limits{std::chrono::milliseconds(20), 2};
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast, limits));
  ASSERT_TRUE(executor) << executor.error().text();
  trace::CaptureSink capture;
  const auto events = one_of_each_kind();
  // The 5 ms asked for lie below the longest wait. The second question then gets the block, whose
  // own reason is passed on.
  auto decided = rt::block_on((*executor)->fire(events[0]));
  ASSERT_TRUE(decided.get<HookResult::Block>());
  EXPECT_EQ(decided.get<HookResult::Block>()->reason, "no");

  auto refused = rt::block_on((*executor)->fire(events[8]));  // an hour's deferral, cut to 20 ms
  ASSERT_TRUE(refused.get<HookResult::Block>());
  EXPECT_EQ(refused.get<HookResult::Block>()->reason,
            "Deferred by the supervisor 3 times without a decision: busy");
  // The log shows the wait that the supervisor asked for, 3600000 ms, and not the 20 ms that it
  // was cut to.
  EXPECT_EQ(capture.find("VTQ decision: Defer { retry_after_ms: 3600000, reason: Some(\"busy\") }").size(),
            3u);
  EXPECT_EQ(capture.find("VTQ defer: busy").size(), 3u);
  std::vector<std::string> asked;
  for (const auto& m : h.messages())
    if (m.contains("params") && m["params"].contains("event_type"))
      asked.push_back(m["params"]["event_type"].get<std::string>());
  // Two questions for the tool call and three for the prompt: the repeats reach the supervisor as
  // new requests and are not answered locally.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"pre_action", "pre_action", "pre_prompt", "pre_prompt", "pre_prompt"}));
}

// The request carried the tool's arguments as "arguments": a replacement
// given under that key reaches the gate as "args", as does one under "args".
TEST(VtqHookExecutor, AReplacementIsReadFromTheKeyTheRequestUsed) {
  Harness h("stdio",
            R"({"events":{"pre_action":[)"
            R"({"decision":"modify","modified_payload":{"arguments":{"command":"pwd"},"tool":"bash"}},)"
            R"({"decision":"allow","modified_payload":{"args":{"command":"id"}}}]}})");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_TRUE(executor) << executor.error().text();
  // The two rounds take the two scripted answers in order. In the first, "arguments" becomes
  // "args" and the member beside it is kept; in the second, "args" is already right and passes
  // unchanged.
  for (const char* want : {R"({"args":{"command":"pwd"},"tool":"bash"})", R"({"args":{"command":"id"}})"}) {
    auto result = rt::block_on((*executor)->fire(one_of_each_kind()[0]));
    const auto* go_on = result.get<HookResult::Continue>();
    // Both parts are checked before the dereference below: the result must be a Continue, and it
    // must carry a value.
    ASSERT_TRUE(go_on && go_on->value);
    EXPECT_EQ(json::dump(*go_on->value), want);
  }
}

// A supervisor whose link's reader has ended (the child exited, the socket
// closed) answers nothing more, and no tool call runs unasked: the waiting
// question and every later one are refused at once, naming the loss, while
// the other events go on unsent. The executor is never "lost", so the
// session does not fall back to hooks a model could be free of.
TEST(VtqHookExecutor, ALostLinkRefusesToolCallsAndSaysWhy) {
  for (const char* link : {"stdio", "ws"}) {
    SCOPED_TRACE(link);
    Harness h(link, R"({"events":{"pre_action":{"close":true}}})");
    LinkLimits patient = kFast;
    patient.reply = std::chrono::minutes(10);  // a wait for the limit would show as a hang
    // The hour's backoff keeps the executor from opening the link again during the test, which
    // would hide the refusals.
    const ReconnectBackoff never{std::chrono::hours(1), std::chrono::hours(1)};
    auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), patient, {}, never));
    ASSERT_TRUE(executor) << executor.error().text();
    trace::CaptureSink capture;
    const auto events = one_of_each_kind();
    // The tool call comes first in the list, so the link is lost at the first event and the rest
    // of the round meets it already closed. The second round puts the same tool call to a link
    // known to be lost.
    for (int round = 0; round < 2; ++round) {
      for (const auto& event : events) {
        auto result = rt::block_on((*executor)->fire(event));
        // Only the tool call is refused. The prompt events are questions too, yet they continue
        // without an answer.
        if (event.event_type() == hooks::HookEventType::PreToolUse) {
          ASSERT_TRUE(result.get<HookResult::Block>());
          EXPECT_EQ(result.get<HookResult::Block>()->reason, kLinkLostReason);
        } else {
          EXPECT_TRUE(result.get<HookResult::Continue>());
        }
      }
    }
    EXPECT_FALSE((*executor)->lost());
    // Two refusals, one log line: the loss is logged once and not again for each refused call.
    EXPECT_EQ(capture.find(std::string(kLinkLostReason)).size(), 1u);
    EXPECT_TRUE(capture.find("allowing by default").empty());
  }
}

// The link is opened again at the first question once the backoff has
// passed, under the session and agent ids the supervisor knows, and then
// decides as before.
TEST(VtqHookExecutor, ALostLinkIsOpenedAgainWithBackoff) {
  // The list of answers runs on across connections: the first question closes the socket, and the
  // second, asked over the new one, is blocked with "back".
  Harness h("ws", R"({"events":{"pre_action":[{"close":true},{"decision":"block","reason":"back"}]}})");
  // With no backoff the very next question may open the link again. The question that met the
  // closing socket is still refused and not repeated.
  const ReconnectBackoff at_once{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast, {}, at_once));
  ASSERT_TRUE(executor) << executor.error().text();
  const auto call = one_of_each_kind()[0];
  auto refused = rt::block_on((*executor)->fire(call));
  ASSERT_TRUE(refused.get<HookResult::Block>());
  EXPECT_EQ(refused.get<HookResult::Block>()->reason, kLinkLostReason);
  auto decided = rt::block_on((*executor)->fire(call));
  ASSERT_TRUE(decided.get<HookResult::Block>());
  EXPECT_EQ(decided.get<HookResult::Block>()->reason, "back");

  std::vector<std::string> sessions;
  int connects = 0;
  // The record file covers both connections: each opening leaves a "connect" record, and each
  // handshake a message holding its session id.
  for (const auto& r : h.received()) {
    connects += r.contains("connect");
    if (r.contains("message") && r["message"].value("method", "") == "vtq/handshake")
      sessions.push_back(r["message"]["params"]["session_id"].get<std::string>());
  }
  EXPECT_EQ(connects, 2);
  ASSERT_EQ(sessions.size(), 2u);
  // The same id on both handshakes lets the supervisor recognise the session it already had.
  EXPECT_EQ(sessions[0], sessions[1]);

  // A supervisor that stays away is tried again only after the wait.
  Harness gone("ws", R"({"events":{"pre_action":{"close":true}}})");
  // With an hour to wait, none of the three calls below may reconnect, so the single "connect"
  // record is the one from the start.
  const ReconnectBackoff slow{std::chrono::hours(1), std::chrono::hours(1)};
  auto patient = rt::block_on(VtqHookExecutor::make(gone.settings(), kFast, {}, slow));
  ASSERT_TRUE(patient) << patient.error().text();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rt::block_on((*patient)->fire(call)).get<HookResult::Block>()) << i;
  int reopened = 0;
  for (const auto& r : gone.received()) reopened += r.contains("connect");
  EXPECT_EQ(reopened, 1);
}

// What an event tells the supervisor is bounded: a tool call with an
// argument past the frame limit of the supervisor's WebSocket server (1 MiB
// by default) still reaches it, cut and marked, and the link stays up.
TEST(VtqHookExecutor, AHugeArgumentIsCutAndTheLinkStays) {
  Harness h("ws", R"({"events":{"pre_action":{"decision":"block","reason":"seen"}}})");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_TRUE(executor) << executor.error().text();
  // 1,500,000 bytes are more than the 1,048,576 of a 1 MiB frame, so sent whole this argument
  // would not fit.
  const std::string huge(1'500'000, 'a');
  hooks::HookEvent call =
      hooks::PreToolUseEvent{"s", "bash", json::Value{{"command", "ls"}, {"extra", huge}}, "/w", {}};
  auto result = rt::block_on((*executor)->fire(call));
  // The scripted reason proves that the supervisor got the event and answered it; a lost link
  // would also block, but with another reason.
  ASSERT_TRUE(result.get<HookResult::Block>());
  EXPECT_EQ(result.get<HookResult::Block>()->reason, "seen");
  const auto messages = h.messages();
  // The handshake and one event: the cut message was sent once.
  ASSERT_EQ(messages.size(), 2u);
  const auto& args = messages[1]["params"]["payload"]["arguments"];
  // The cut falls on the member that is too long, and the short command beside it stays readable
  // for the decision.
  EXPECT_EQ(args["command"], "ls");
  EXPECT_TRUE(args["extra"].get<std::string>().ends_with(" bytes cut]"));
  // The bound is checked on the whole message with its envelope, not just on the payload.
  EXPECT_LE(json::dump(messages[1]).size(), kMaxEventBytes);
}

TEST(VtqHookExecutor, FailuresLetTheActionProceed) {
  // The supervisor is reachable here but answers with a protocol error. Unlike a lost link, that
  // lets the tool call go ahead and leaves a warning.
  Harness h("http", R"({"events":{"pre_action":{"error":{"code":1,"message":"denied"}}}})");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_TRUE(executor) << executor.error().text();
  trace::CaptureSink capture;
  auto result = rt::block_on((*executor)->fire(one_of_each_kind()[0]));
  ASSERT_TRUE(result.get<HookResult::Continue>());
  EXPECT_FALSE(result.get<HookResult::Continue>()->value);
  EXPECT_EQ(capture.find("VTQ error: Protocol error: Event failed: denied, allowing by default").size(), 1u);

  // A supervisor that has gone: awaited kinds continue, detached sends warn.
  auto client =
      rt::block_on(VtqClient::make(Transport{Transport::Http{"http://127.0.0.1:1/", std::nullopt}}, kFast));
  ASSERT_TRUE(client);
  VtqHookExecutor gone(*client);
  // Event 8 is awaited, so its failure is known before fire() returns. Event 1 is sent without
  // waiting, so its failure can show up later and in the log alone.
  EXPECT_TRUE(rt::block_on(gone.fire(one_of_each_kind()[8])).get<HookResult::Continue>());
  EXPECT_TRUE(rt::block_on(gone.fire(one_of_each_kind()[1])).get<HookResult::Continue>());
  bool warned = false;
  // Polls for the detached send's warning up to 500 times with 10 ms between, about 5 seconds. The
  // text is matched by its beginning, since what follows it depends on the HTTP failure.
  for (int i = 0; i < 500 && !warned; ++i) {
    for (const auto& r : capture.records())
      warned |=
          r.message.starts_with("VTQ fire-and-forget error: Transport error: HTTP notification failed: ");
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(warned);
}

TEST(VtqHookExecutor, CreationFailsWhenTheHandshakeFails) {
  // The supervisor's refusal of the handshake has to come out of make() as an error holding its
  // message, so that no executor exists for a session that was never accepted.
  Harness h("stdio", R"({"handshake":{"error":{"code":1,"message":"who are you"}}})");
  auto executor = rt::block_on(VtqHookExecutor::make(h.settings(), kFast));
  ASSERT_FALSE(executor);
  EXPECT_EQ(executor.error().text(), "Protocol error: Handshake failed: who are you");
  // A Unix socket can be written in the settings but is not supported as a link; the error's kind
  // tells this apart from a handshake that went wrong.
  auto unix_socket = rt::block_on(VtqHookExecutor::make(Transport{Transport::UnixSocket{"/tmp/x"}}, kFast));
  ASSERT_FALSE(unix_socket);
  EXPECT_EQ(unix_socket.error().kind(), VtqError::Kind::CapabilityNotSupported);
}

}  // namespace
}  // namespace qavo::vtq
