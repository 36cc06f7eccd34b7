// A session's own hook engine while it holds no hooks: the loop makes and
// fires no events for it, and a run goes exactly as one whose executor
// answers every event with an empty continue, cancelled or not. A hook
// registered on the engine later is seen by the next event.
#include <gtest/gtest.h>

#include "hooks/hook_engine.hpp"
#include "loop_fixture.hpp"

namespace qavo::testing {
namespace {

class IdleHooksTest : public LoopTest {
 protected:
  // One run of a tool call and a final text, on `engine`.
  RunOutcome run_on(std::shared_ptr<hooks::HookExecutor> engine) {
    client->push(reply_step(tool_reply({{"c1", "probe", {{"x", 1}}}})));
    client->push(reply_step(text_reply("Finished.")));
    loop_config.hook_engine = std::move(engine);
    return run("go");
  }
};

class Blocks final : public hooks::HookHandler {
 public:
  hooks::HookResponse handle(const hooks::HookEvent&) override {
    hooks::HookResponse reply;
    reply.action = hooks::HookAction::Block;
    reply.reason = "not now";
    return reply;
  }
};

TEST_F(IdleHooksTest, AnEmptyEngineRunsAsAnExecutorThatAnswersContinue) {
  add_tool("probe", answers("ok"));
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled before the run" : "not cancelled");
    cancel = rt::CancellationToken();
    if (cancelled) cancel.cancel();
    auto answering = std::make_shared<FakeHooks>();
    const RunOutcome expected = run_on(answering);
    if (!cancelled) {
      ASSERT_FALSE(answering->kinds().empty());  // the reference did fire its events
    }

    const RunOutcome idle = run_on(std::make_shared<hooks::HookEngine>());
    EXPECT_EQ(idle.types(), expected.types());
    ASSERT_EQ(idle.result.has_value(), expected.result.has_value());
    if (expected.result)
      EXPECT_EQ(idle.result->text, expected.result->text);
    else
      EXPECT_EQ(idle.error(), expected.error());
  }
}

TEST_F(IdleHooksTest, AHookRegisteredLaterIsFired) {
  auto engine = std::make_shared<hooks::HookEngine>();
  loop_config.hook_engine = engine;
  EXPECT_TRUE(make_loop().hooks_idle());
  // A host's executor is never taken for idle, whatever it holds.
  loop_config.hook_engine = std::make_shared<FakeHooks>();
  EXPECT_FALSE(make_loop().hooks_idle());

  loop_config.hook_engine = engine;
  const auto loop = make_loop();
  hooks::Hook hook;
  hook.id = "h";
  hook.event_type = hooks::HookEventType::PrePrompt;
  engine->register_hook(std::move(hook));
  engine->register_handler("h", std::make_shared<Blocks>());
  EXPECT_FALSE(loop.hooks_idle());
  auto out = run("go");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Prompt blocked by pre-prompt hook: not now");
  EXPECT_EQ(client->calls(), 0u);
}

}  // namespace
}  // namespace qavo::testing
