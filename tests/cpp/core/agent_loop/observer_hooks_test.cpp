// The detached observer hooks: a hook executor that never answers costs a
// notification its time limit, and cannot gather more than the bound of
// notifications in flight.
#include <gtest/gtest.h>

#include <optional>

#include "loop_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

// Answers nothing until `release` is cancelled; counts the firings begun.
class SilentHooks : public hooks::HookExecutor {
 public:
  std::string debug_text() const override { return "SilentHooks"; }
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
    if (only && event.event_type() != *only) co_return hooks::HookResult{};
    {
      std::lock_guard lock(mu);
      ++begun;
    }
    cv.notify_all();
    co_await release.cancelled();
    co_return hooks::HookResult{};
  }
  bool wait_for_begun(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return begun >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::size_t begun = 0;
  rt::CancellationToken release;
  std::optional<hooks::HookEventType> only;  // the one kind left unanswered; every kind when unset
};

class ObserverHooksTest : public LoopTest {
 protected:
  ~ObserverHooksTest() override {
    for (auto& h : executors) h->release.cancel();
  }
  std::shared_ptr<SilentHooks> silent() {
    executors.push_back(std::make_shared<SilentHooks>());
    return executors.back();
  }
  std::vector<std::shared_ptr<SilentHooks>> executors;
  trace::CaptureSink capture;
};

TEST_F(ObserverHooksTest, ANotificationThatHangsIsDroppedAfterItsTimeLimit) {
  auto hooks = silent();
  loop_config.hook_engine = hooks;
  auto loop = make_loop({.observer_timeout = std::chrono::milliseconds(20)});
  loop.fire_on_error("s", hooks::ErrorType::Other, "boom", {{"phase", "execute"}});
  EXPECT_TRUE(capture.wait_for("Observer hook 'on_error' timed out after 20ms; notification dropped",
                               std::chrono::seconds(10)));
}

TEST_F(ObserverHooksTest, NotificationsInFlightAreBoundedPerExecutor) {
  auto hooks = silent();
  loop_config.hook_engine = hooks;
  auto loop = make_loop({.max_observers_in_flight = 2});
  for (int i = 0; i < 3; ++i) loop.fire_post_tool_use("s", "read", json::Value::object(), "out", true, 1);
  ASSERT_TRUE(hooks->wait_for_begun(2));
  const auto dropped =
      capture.find("Observer hook 'post_tool_use' dropped: 2 notifications already in flight");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, trace::Level::Warn);

  // Another executor's notifications are not held up by this one's.
  auto other = silent();
  loop_config.hook_engine = other;
  auto second = make_loop({.max_observers_in_flight = 2});
  second.fire_post_response("s", "done", 0, llm::TokenUsage{}, 0);
  EXPECT_TRUE(other->wait_for_begun(1));
  EXPECT_EQ(capture.find("Observer hook 'post_response' dropped: 2 notifications already in flight").size(),
            0u);
}

// Inside a run, a post-tool-use notification that waits is left behind:
// the run ends while two are still in flight and the third was dropped.
TEST_F(ObserverHooksTest, ARunDoesNotWaitForItsPostToolUseNotifications) {
  auto hooks = silent();
  hooks->only = hooks::HookEventType::PostToolUse;
  loop_config.hook_engine = hooks;
  add_tool("noop", answers("ok"));
  client->push(reply_step(
      tool_reply({{"c1", "noop", {{"i", 1}}}, {"c2", "noop", {{"i", 2}}}, {"c3", "noop", {{"i", 3}}}})));
  client->push(reply_step(text_reply("Finished.")));
  auto loop = make_loop({.max_observers_in_flight = 2});
  auto out = run_with(
      std::move(loop),
      [&](const agent::AgentLoop& l, std::optional<agent::EventSender> tx) {
        return l.run_prompt({}, "go", {.events = std::move(tx), .cancel = cancel});
      },
      true);
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.of<protocol::AgentEvent::ToolEnd>().size(), 3u);
  ASSERT_TRUE(hooks->wait_for_begun(2));
  EXPECT_EQ(capture.find("Observer hook 'post_tool_use' dropped: 2 notifications already in flight").size(),
            1u);
  EXPECT_TRUE(
      capture.find("Observer hook 'post_tool_use' timed out after 30000ms; notification dropped").empty());
}

}  // namespace
}  // namespace qavo::testing
