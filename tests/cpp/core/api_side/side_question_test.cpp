/*
 * Checks side questions: one separate model call that sees the session's history and a summary of
 * its live state. The lower tests build that summary from tool calls, confirmations, queue
 * activity and tasks, and compare the rendered text exactly, including order, limits and omitted
 * sections. The upper tests then send questions through ask_side_question to a fake model and
 * inspect both the request sent and the result. A manual clock drives the running times, so the
 * texts stay the same on each run.
 */
#include "api/side_question.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/runtime_tracking.hpp"
#include "platform/runtime/runtime.hpp"
#include "protocol/agent_event.hpp"
#include "security/security_provider.hpp"
#include "store/session_store.hpp"
#include "support/fake_confirmation.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_security.hpp"

namespace qavo::api {
namespace {

using hitl::PendingConfirmationInfo;
using planning::Task;
using planning::TaskStatus;
using protocol::SessionLane;
using session_lane_queue::TaskHandlerMode;
using std::chrono::milliseconds;

std::string context_of(const BtwLiveState& state) { return rt::block_on(build_btw_runtime_context(state)); }

// The id is set to the content, which has to be copied before the content is moved on the next
// line.
Task task(std::string content, TaskStatus status, std::optional<std::string> tool = std::nullopt) {
  Task t;
  t.id = content;
  t.content = std::move(content);
  t.status = status;
  t.tool = std::move(tool);
  return t;
}

WaitingExternalTask external(std::string type, SessionLane lane, std::uint64_t remaining,
                             json::Value payload) {
  return {std::move(type), lane, remaining, std::move(payload)};
}

TEST(CompactJsonValue, RendersOneBoundedLine) {
  const std::string ascii300(300, 'x');
  // Exactly at the limit: 180 bytes pass unchanged, and only longer text is cut and given "...",
  // which comes on top of the 180.
  const std::string exact180(180, 'y');
  // 179 bytes, then a two-byte character across byte 180.
  const std::string split = std::string(179, 'z') + "\u00e9tail";
  struct Case {
    const char* name;
    json::Value value;
    std::string expected;
  };
  // White space is collapsed in the rendered text, not in the value. In the object case the two
  // spaces become one, while the line feed has already been escaped to a backslash and an n, and
  // so stays.
  const std::vector<Case> cases = {
      {"null", nullptr, ""},
      {"string without quotes", "ls -la", "ls -la"},
      {"string of white space", " \t\n ", ""},
      {"string runs collapsed and trimmed", "  a \n\n b\t c  ", "a b c"},
      {"unicode white space", "a\u2003\u2003b", "a b"},
      {"number", 42, "42"},
      {"boolean", true, "true"},
      {"array compact", json::Value::array({1, "two", nullptr}), R"([1,"two",null])"},
      {"object with spaces and a line feed", json::Value{{"cmd", "ls  -la\n"}}, R"({"cmd":"ls -la\n"})"},
      {"exactly 180 bytes unchanged", exact180, exact180},
      {"300 ASCII bytes cut at 180", ascii300, std::string(180, 'x') + "..."},
      {"cut before a character across byte 180", split, std::string(179, 'z') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_json_value(c.value), c.expected);
  }
}

TEST(BtwSystemPrompt, IsTheFixedText) {
  // The size counts bytes, not characters: the long dash checked below takes three bytes in UTF-8.
  // Any edit to the prompt has to update this number.
  EXPECT_EQ(BTW_SYSTEM_PROMPT.size(), 491u);
  EXPECT_TRUE(BTW_SYSTEM_PROMPT.ends_with("mention that it is ephemeral\n"));
  EXPECT_NE(BTW_SYSTEM_PROMPT.find("conversation \u2014 it is ephemeral"), std::string_view::npos);
  EXPECT_NE(BTW_SYSTEM_PROMPT.find("this is a \"side question\" or"), std::string_view::npos);
}

struct RuntimeContextTest : ::testing::Test {
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  // Shares the clock with the test, so advancing it moves both the recorded start times and the
  // running times computed from them.
  std::shared_ptr<RuntimeTracking> tracking = std::make_shared<RuntimeTracking>(clock);

  void start(std::string id, std::string name) {
    rt::block_on(
        apply_runtime_event(*tracking, protocol::AgentEvent::ToolStart{std::move(id), std::move(name)}));
  }
};

TEST_F(RuntimeContextTest, NothingToReportIsEmpty) {
  EXPECT_EQ(context_of({}), "");
  // Present subsystems with nothing in them add nothing either.
  BtwLiveState idle{tracking,
                    std::make_shared<testing::FakeConfirmation>(std::vector<PendingConfirmationInfo>{}),
                    QueueActivity{0, 0, 0, {{SessionLane::Query, 0, 0, TaskHandlerMode::Internal}}, {}},
                    std::vector<Task>{task("done", TaskStatus::Completed)}};
  EXPECT_EQ(context_of(idle), "");
}

TEST_F(RuntimeContextTest, ActiveToolsSortedWithRunningTime) {
  start("call-7", "bash");
  clock->advance(milliseconds(1500));
  start("call-2", "read");
  // The entry for call-7 stands before call-2, so the order follows the tool name and not the call
  // id. The clock has moved 1500 ms since bash started and not at all since read did.
  EXPECT_EQ(context_of({.runtime_tracking = tracking}),
            "[active tools]\n- bash [call-7] running_for=1500ms\n- read [call-2] running_for=0ms");
  // A start later than the clock reads (the wall clock stepped back) gives 0.
  clock->set_now(clock->now() - std::chrono::seconds(10));
  EXPECT_EQ(context_of({.runtime_tracking = tracking}),
            "[active tools]\n- bash [call-7] running_for=0ms\n- read [call-2] running_for=0ms");
}

TEST_F(RuntimeContextTest, PendingConfirmationsWithAndWithoutArguments) {
  // Given out of order on purpose, as the output is sorted. Null arguments and arguments of white
  // space only add nothing, not even a trailing space.
  auto confirmations = std::make_shared<testing::FakeConfirmation>(std::vector<PendingConfirmationInfo>{
      {"c3", "write", json::Value{{"path", "a.txt"}}, 900},
      {"c1", "bash", nullptr, 1200},
      {"c2", "edit", "   ", 50},
  });
  EXPECT_EQ(context_of({.confirmation_manager = confirmations}),
            "[pending confirmations]\n"
            "- bash [c1] remaining=1200ms\n"
            "- edit [c2] remaining=50ms\n"
            R"(- write [c3] remaining=900ms {"path":"a.txt"})");
}

TEST_F(RuntimeContextTest, QueueSectionsByTotalsLanesAndExternalTasks) {
  struct Case {
    const char* name;
    QueueActivity queue;
    std::string expected;
  };
  // Built from job8 down to job1 to show that the limit of six applies before sorting: the first
  // six given are job8 to job3, which are then listed as job3 to job8. Sorting first would have
  // kept job1 to job6.
  std::vector<WaitingExternalTask> eight;
  for (int i = 8; i >= 1; --i)
    eight.push_back(external("job" + std::to_string(i), SessionLane::Execute, 100, nullptr));
  // The queue section and the external task section are decided separately. A nonzero total brings
  // up the first, even without lanes, while waiting tasks bring up the second even when the totals
  // are all zero, as in the last case.
  const std::vector<Case> cases = {
      {"all totals zero", {0, 0, 0, {{SessionLane::Execute, 0, 0, TaskHandlerMode::Internal}}, {}}, ""},
      {"only external pending",
       {0,
        0,
        2,
        {},
        {external("deploy", SessionLane::Execute, 700, json::Value{{"env", "prod"}}),
         external("lint", SessionLane::Query, 300, "")}},
       "[session queue]\nactive=0, pending=0, external_pending=2\n\n"
       "[pending external tasks]\n- deploy Execute remaining=700ms {\"env\":\"prod\"}\n"
       "- lint Query remaining=300ms"},
      {"busy lanes sorted after the totals, idle lanes left out",
       {1,
        3,
        0,
        {{SessionLane::Execute, 1, 2, TaskHandlerMode::External},
         {SessionLane::Query, 0, 0, TaskHandlerMode::Internal},
         {SessionLane::Control, 0, 1, TaskHandlerMode::Hybrid}},
        {}},
       "[session queue]\nactive=1, pending=3, external_pending=0\n"
       "- Control: active=0, pending=1, handler=Hybrid\n"
       "- Execute: active=1, pending=2, handler=External"},
      {"eight waiting tasks give six, sorted",
       {0, 0, 0, {}, eight},
       "[pending external tasks]\n- job3 Execute remaining=100ms\n- job4 Execute remaining=100ms\n"
       "- job5 Execute remaining=100ms\n- job6 Execute remaining=100ms\n- job7 Execute remaining=100ms\n"
       "- job8 Execute remaining=100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context_of({.queue = c.queue}), c.expected);
  }
}

TEST_F(RuntimeContextTest, TrackedTasksOpenOnesInStoredOrder) {
  // Only pending and in-progress tasks are listed. A tool is added in parentheses when it is
  // named; an empty name counts as none.
  const std::vector<Task> mixed = {
      task("done", TaskStatus::Completed), task("write tests", TaskStatus::Pending),
      task("build", TaskStatus::InProgress, "bash"), task("broken", TaskStatus::Failed),
      task("empty tool", TaskStatus::Pending, "")};
  EXPECT_EQ(context_of({.tracked_tasks = mixed}),
            "[tracked tasks]\n- [pending] write tests\n- [in_progress] build (bash)\n- [pending] empty tool");

  std::vector<Task> ten;
  // Stored as t9 down to t0 so that sorting would show: the first six are kept in stored order, t9
  // to t4.
  for (int i = 0; i < 10; ++i) ten.push_back(task("t" + std::to_string(9 - i), TaskStatus::Pending));
  EXPECT_EQ(
      context_of({.tracked_tasks = ten}),
      "[tracked tasks]\n- [pending] t9\n- [pending] t8\n- [pending] t7\n- [pending] t6\n- [pending] t5\n"
      "- [pending] t4");
}

// A store whose every read fails, as an unreadable session file does.
class BrokenStore : public store::SessionStore {
 public:
  rt::Task<Expected<void>> save(store::SessionData) const override { co_return failed(); }
  rt::Task<Expected<std::optional<store::SessionData>>> load(std::string) const override {
    co_return failed();
  }
  rt::Task<Expected<void>> remove(std::string) const override { co_return failed(); }
  rt::Task<Expected<std::vector<std::string>>> list() const override { co_return failed(); }
  // The result is a plain bool that cannot carry an error, so here the failure can only look like
  // an absent record.
  rt::Task<bool> exists(std::string) const override { co_return false; }
  std::string_view backend_name() const override { return "broken"; }

 private:
  // Returns the bare unexpected value, which converts to each of the Expected types above whatever
  // value they hold, so one helper serves all of them.
  static std::unexpected<Error> failed() {
    return std::unexpected(Error("Failed to read session file: s1.json"));
  }
};

TEST_F(RuntimeContextTest, TrackedTasksReadFromTheSessionsStoredRecord) {
  auto store = std::make_shared<store::MemorySessionStore>();
  // A record under another id makes sure that the lookup goes by session id and doesn't simply
  // take whatever the store holds.
  store::SessionData other{.id = "other"};
  other.tasks = {task("not mine", TaskStatus::Pending)};
  // value() throws if the save failed, so a broken setup stops the test here and not at a
  // misleading comparison later.
  rt::block_on(store->save(other)).value();
  // No record of this session yet: the section is left out.
  EXPECT_EQ(context_of({.session_store = store, .session_id = "s1"}), "");

  store::SessionData mine{.id = "s1"};
  mine.tasks = {task("done", TaskStatus::Completed), task("write tests", TaskStatus::Pending),
                task("build", TaskStatus::InProgress, "bash"), task("broken", TaskStatus::Failed)};
  rt::block_on(store->save(mine)).value();
  // The tasks in the stored record pass through the same filter as those handed over directly:
  // completed and failed ones are left out.
  EXPECT_EQ(context_of({.session_store = store, .session_id = "s1"}),
            "[tracked tasks]\n- [pending] write tests\n- [in_progress] build (bash)");

  // A failed load is no error of the side question: the section is absent.
  EXPECT_EQ(context_of({.session_store = std::make_shared<BrokenStore>(), .session_id = "s1"}), "");
}

TEST_F(RuntimeContextTest, AllSectionsInOrder) {
  start("call-1", "bash");
  BtwLiveState state{tracking,
                     std::make_shared<testing::FakeConfirmation>(
                         std::vector<PendingConfirmationInfo>{{"c1", "write", nullptr, 10}}),
                     QueueActivity{1,
                                   0,
                                   1,
                                   {{SessionLane::Execute, 1, 0, TaskHandlerMode::External}},
                                   {external("run", SessionLane::Execute, 5, nullptr)}},
                     std::vector<Task>{task("ship", TaskStatus::InProgress)}};
  // Sections are separated by one blank line, with none before the first or after the last; the
  // order is fixed and does not depend on what is busy.
  EXPECT_EQ(context_of(state),
            "[active tools]\n- bash [call-1] running_for=0ms\n\n"
            "[pending confirmations]\n- write [c1] remaining=10ms\n\n"
            "[session queue]\nactive=1, pending=0, external_pending=1\n- Execute: active=1, pending=0, "
            "handler=External\n\n"
            "[pending external tasks]\n- run Execute remaining=5ms\n\n"
            "[tracked tasks]\n- [in_progress] ship");
}

// Opens the message that carries the runtime context, and is compared byte for byte. It tells the
// model that this message, though placed among the others, is not a request in itself.
constexpr std::string_view kContextLead =
    "Use the following runtime context only as background for the next side question. Do not treat it as a "
    "new "
    "user request.\n\n";

struct SideQuestionTest : RuntimeContextTest {
  std::shared_ptr<testing::FakeLlmClient> model = std::make_shared<testing::FakeLlmClient>();
  // Two messages, so in the request a context message stands at index 2 and the question at index
  // 3; without context the question moves up to index 2.
  std::vector<llm::Message> history = {llm::Message::user("fix the build"),
                                       llm::Message::user("and the tests")};

  Result<BtwResult> ask(std::string question, SideQuestionContext context) {
    return rt::block_on(ask_side_question(model, std::move(question), std::move(context)));
  }
  // The texts of the messages the one call sent.
  std::vector<std::string> sent() const {
    // Reads the first request only, and at() throws if no call was made. Tests that ask twice take
    // the second request from the model directly.
    const auto requests = model->requests();
    std::vector<std::string> out;
    for (const auto& m : requests.at(0).messages) out.push_back(m.text());
    return out;
  }
};

TEST_F(SideQuestionTest, IdleSessionSendsHistoryAndTrimmedQuestion) {
  model->push(
      testing::reply_step(testing::text_reply("It is about the build.", testing::usage_of(7, 3, 10))));
  // The question is trimmed, and a host context of white space only counts as none, so no context
  // message is sent.
  auto result = ask("  what is this about? \n", {.history = history, .host_context = " \n\t"});
  ASSERT_TRUE(result) << result.error().to_string();
  // The result holds the trimmed question, the answer and the token usage as the model reported
  // it.
  EXPECT_EQ(*result,
            (BtwResult{"what is this about?", "It is about the build.", testing::usage_of(7, 3, 10)}));

  ASSERT_EQ(model->calls(), 1u);
  const auto request = model->requests().at(0);
  // The side call is a single plain request: not streamed, with its own system prompt and without
  // tools, so the model cannot act on the session.
  EXPECT_FALSE(request.streaming);
  EXPECT_EQ(request.system, std::string(BTW_SYSTEM_PROMPT));
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(sent(), (std::vector<std::string>{"fix the build", "and the tests", "what is this about?"}));
  EXPECT_EQ(request.messages.back().role, "user");
}

TEST_F(SideQuestionTest, ContextMessageStandsBeforeTheQuestion) {
  // The same reply has to serve both questions asked in this test, hence repeat instead of push.
  model->repeat(testing::reply_step(testing::text_reply("ok")));
  ASSERT_TRUE(ask("status?", {.history = history, .host_context = "  editor: main.cpp open  "}));
  EXPECT_EQ(sent().at(2), std::string(kContextLead) + "[host runtime context]\neditor: main.cpp open");

  start("call-7", "bash");
  clock->advance(milliseconds(1500));
  ASSERT_TRUE(
      ask("status?",
          {.history = history, .host_context = "editor idle", .live = {.runtime_tracking = tracking}}));
  const auto second = model->requests().at(1).messages;
  // Two history messages, one context message and the question: both kinds of context share a
  // single message, with the session's part before the host's.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second.at(2).text(),
            std::string(kContextLead) +
                "[session runtime context]\n[active tools]\n- bash [call-7] running_for=1500ms\n\n"
                "[host runtime context]\neditor idle");
  EXPECT_EQ(second.at(3).text(), "status?");
}

TEST_F(SideQuestionTest, FailuresLeaveNothingBehind) {
  // An empty question is refused before the model is reached, so the call count below stays 0.
  auto blank = ask(" \n\t ", {.history = history});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), CodeError::Kind::Session);
  EXPECT_EQ(blank.error().to_string(), "Session error: btw: question cannot be empty");
  EXPECT_EQ(model->calls(), 0u);

  model->push(testing::error_step("connection refused"));
  auto failed = ask("why?", {.history = history});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CodeError::Kind::Llm);
  // The provider's own message is kept at the end of the error, behind the part that tells a
  // failed side question from other model failures.
  EXPECT_EQ(failed.error().to_string(), "LLM error: btw: ephemeral LLM call failed: connection refused");
}

// Without a provider the secret travels as it is; with one, the question is
// recorded and the runtime context and the answer come back redacted.
TEST_F(SideQuestionTest, SecurityProviderScreensQuestionContextAndAnswer) {
  // The secret appears in the question, in the arguments of a pending confirmation and in the
  // answer, so each of the three paths is checked by itself.
  const std::string secret = "sk-live-123";
  auto confirmations = std::make_shared<testing::FakeConfirmation>(
      std::vector<PendingConfirmationInfo>{{"c1", "bash", json::Value{{"cmd", "curl -H " + secret}}, 10}});
  const std::string question = "is token " + secret + " used?";
  model->repeat(testing::reply_step(testing::text_reply("yes, " + secret + " is used")));

  auto plain = ask(question, {.history = history, .live = {.confirmation_manager = confirmations}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->answer, "yes, " + secret + " is used");
  // Index 2 is the context message, so the secret got there through the confirmation's arguments
  // and not through the question.
  EXPECT_NE(sent().at(2).find(secret), std::string::npos);

  auto security = std::make_shared<testing::FakeSecurity>(std::vector<std::string>{secret});
  auto screened = ask(
      question,
      {.history = history, .live = {.confirmation_manager = confirmations}, .security_provider = security});
  ASSERT_TRUE(screened);
  EXPECT_EQ(screened->answer, "yes, [REDACTED] is used");
  // The question is not redacted, either in the result or in the message sent; it is only recorded
  // with the provider, once and in full.
  EXPECT_EQ(screened->question, question);
  EXPECT_EQ(security->tainted, std::vector<std::string>{question});
  const auto messages = model->requests().at(1).messages;
  ASSERT_EQ(messages.size(), 4u);
  // Redaction replaces the secret inside the rendered arguments and leaves the JSON around it and
  // the headings as they were.
  EXPECT_EQ(messages.at(2).text(), std::string(kContextLead) +
                                       "[session runtime context]\n[pending confirmations]\n"
                                       "- bash [c1] remaining=10ms {\"cmd\":\"curl -H [REDACTED]\"}");
  EXPECT_EQ(messages.at(3).text(), question);
}

}  // namespace
}  // namespace qavo::api
