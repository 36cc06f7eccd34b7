// The hook engine: selection by kind and matcher, priority order, how the
// replies fold into one result, the handler table, asynchronous hooks and
// the time limit of a synchronous handler that does not return.
#include "hooks/hook_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "support/temp_dir.hpp"

namespace qavo::hooks {
namespace {

using namespace std::chrono_literals;

// The ids of the handlers called, in call order (handlers run on pool threads).
struct CallLog {
  // Guards ids, since handlers may add from pool threads while the test thread reads.
  std::mutex mu;
  std::vector<std::string> ids;
  void add(const std::string& id) {
    std::lock_guard lock(mu);
    ids.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// Logs its id and then gives the same reply on each call. Several handlers share one log, which is
// how a test sees the order across handlers and which of them were not called.
class Scripted final : public HookHandler {
 public:
  Scripted(std::string id, HookResponse reply, std::shared_ptr<CallLog> log)
      : id_(std::move(id)), reply_(std::move(reply)), log_(std::move(log)) {}
  HookResponse handle(const HookEvent&) override {
    log_->add(id_);
    return reply_;
  }

 private:
  std::string id_;
  HookResponse reply_;
  std::shared_ptr<CallLog> log_;
};

// Blocks in handle until released: stands for a handler that hangs.
class Gate final : public HookHandler {
 public:
  HookResponse handle(const HookEvent&) override {
    std::unique_lock lock(mu_);
    // Counted and announced under the lock before blocking, so wait_for_waiting sees handlers that
    // are already inside. The count is not lowered again: it is the number of calls entered, not
    // of those still blocked.
    ++waiting_;
    cv_.notify_all();
    // The predicate covers spurious wake-ups and also a call that arrives after open(): open_ is
    // not reset, so such a call passes straight through.
    cv_.wait(lock, [&] { return open_; });
    // A Block, so that a firing which used this reply would show it in its result.
    return {HookAction::Block, "late", std::nullopt, std::nullopt};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Wakes every waiter, because many calls may be blocked on the same gate.
    cv_.notify_all();
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu_);
    // The limit turns a handler that is not called into a false return instead of an endless wait.
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

HookEvent pre_tool() { return PreToolUseEvent{"s", "bash", {{"command", "ls"}}, "/w", {}}; }

// Without a matcher the hook applies to any event of its type. Settings other than the priority
// keep their defaults.
Hook make_hook(std::string id, std::int32_t priority, HookEventType type = HookEventType::PreToolUse) {
  Hook h{std::move(id), type, std::nullopt, {}};
  h.config.priority = priority;
  return h;
}

// The reply fields are, in order, the action, the reason, the value and the retry delay; the ones
// left empty let the tests see the engine's defaults.
HookResponse reply_of(HookAction action) { return {action, std::nullopt, std::nullopt, std::nullopt}; }
HookResponse with_value(int v) { return {HookAction::Continue, std::nullopt, json::Value(v), std::nullopt}; }

// Blocks until the firing has ended, so the caller's event outlives the task that works on it.
HookResult fire_now(HookEngine& engine, const HookEvent& event) { return rt::block_on(engine.fire(event)); }

TEST(HookEngine, WithoutHooksEveryEventContinuesWithoutValue) {
  HookEngine engine;
  const HookResult r = fire_now(engine, pre_tool());
  // get returns a pointer that is null when the result holds another alternative, so it serves as
  // the type check as well.
  ASSERT_NE(r.get<HookResult::Continue>(), nullptr);
  EXPECT_FALSE(r.get<HookResult::Continue>()->value);
}

// What the tool will open, not the name it is given: a link in the
// workspace does not pass a hook that guards the folder it leads to.
TEST(HookEngine, APathPatternMeetsTheFileTheToolOpens) {
  qavo::testing::TempDir ws;
  ws.write("secrets/key", "k");
  ws.write("notes.txt", "n");
  ws.link("innocent.txt", "secrets/key");
  HookEngine engine(permissions::WorkspaceRoots::of(ws.path()));
  Hook guard = make_hook("guard", 0);
  guard.matcher = HookMatcher{.path_pattern = "secrets/**"};
  engine.register_hook(guard);
  auto log = std::make_shared<CallLog>();
  engine.register_handler("guard", std::make_shared<Scripted>("guard", reply_of(HookAction::Block), log));
  const auto read = [&](const char* path) {
    // The working directory is the workspace itself, so the relative paths resolve inside it.
    return fire_now(engine, PreToolUseEvent{"s", "read", {{"file_path", path}}, ws.str(), {}});
  };
  EXPECT_NE(read("innocent.txt").get<HookResult::Block>(), nullptr);
  EXPECT_NE(read("notes.txt").get<HookResult::Continue>(), nullptr);
  // One entry for two reads: "innocent.txt" leads to secrets/key and calls the handler, while
  // "notes.txt" does not match and leaves it uncalled.
  EXPECT_EQ(log->taken(), std::vector<std::string>{"guard"});
}

TEST(HookEngine, HandlersRunByAscendingPriorityAndOnlyForTheirKind) {
  HookEngine engine;
  auto log = std::make_shared<CallLog>();
  // Registered from the highest number down to -5, so the expected order m5, p10, p100 cannot come
  // from the order of registration.
  for (auto [id, priority] : {std::pair{"p100", 100}, {"p10", 10}, {"m5", -5}}) {
    engine.register_hook(make_hook(id, priority));
    engine.register_handler(id, std::make_shared<Scripted>(id, reply_of(HookAction::Continue), log));
  }
  // This hook and "only-read" have the lowest numbers and would run first, and both answer Block.
  // Were either chosen by mistake, the log would show it.
  engine.register_hook(make_hook("post", -100, HookEventType::PostToolUse));
  engine.register_handler("post", std::make_shared<Scripted>("post", reply_of(HookAction::Block), log));
  engine.register_hook(make_hook("only-read", -50).with_matcher({.tool = "read"}));
  engine.register_handler("only-read",
                          std::make_shared<Scripted>("only-read", reply_of(HookAction::Block), log));

  fire_now(engine, pre_tool());
  EXPECT_EQ(log->taken(), (std::vector<std::string>{"m5", "p10", "p100"}));
  const auto ids = engine.matching_hooks(pre_tool());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.front().id, "m5");
}

struct FoldCase {
  const char* name;
  std::vector<HookResponse> replies;  // priorities 1, 2, 3 ...
  HookResult expected;
  // How many handlers must have run, which shows where the fold stopped: 2 out of three replies
  // means that the third was not asked.
  std::size_t called;
};

// Gives the alternative and its content as text, so two results can be compared with EXPECT_EQ and
// a failure is readable.
std::string shown(const HookResult& r) {
  if (auto* c = r.get<HookResult::Continue>()) return "Continue " + (c->value ? c->value->dump() : "none");
  if (auto* b = r.get<HookResult::Block>()) return "Block " + b->reason;
  if (auto* t = r.get<HookResult::Retry>()) return "Retry " + std::to_string(t->delay_ms);
  return "Skip";
}

TEST(HookEngine, RepliesFoldIntoOneResult) {
  // A value is carried along until a later one replaces it. Block, Retry and Skip end the run, and
  // the value gathered so far is lost: after value 1, a Skip gives a Continue without a value and
  // the reply with 3 is not reached. Missing details are filled in: "Blocked" as the reason and
  // 1000 as the delay.
  const std::vector<FoldCase> cases = {
      {"the later value wins", {with_value(1), with_value(2)}, HookResult::Continue{json::Value(2)}, 2},
      {"a plain continue keeps the value",
       {with_value(1), reply_of(HookAction::Continue)},
       HookResult::Continue{json::Value(1)},
       2},
      {"block without reason", {reply_of(HookAction::Block), with_value(2)}, HookResult::Block{"Blocked"}, 1},
      {"block with reason discards the value",
       {with_value(1), {HookAction::Block, "no", std::nullopt, std::nullopt}, with_value(3)},
       HookResult::Block{"no"},
       2},
      {"retry without delay", {reply_of(HookAction::Retry)}, HookResult::Retry{1000}, 1},
      {"retry with delay", {{HookAction::Retry, std::nullopt, std::nullopt, 5}}, HookResult::Retry{5}, 1},
      {"skip drops the value and stops",
       {with_value(1), reply_of(HookAction::Skip), with_value(3)},
       HookResult::Continue{},
       2},
  };
  for (const auto& c : cases) {
    HookEngine engine;
    auto log = std::make_shared<CallLog>();
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      const std::string id = "h" + std::to_string(i);
      // The index is the priority, so the replies are asked for in the order of the table.
      engine.register_hook(make_hook(id, static_cast<std::int32_t>(i)));
      engine.register_handler(id, std::make_shared<Scripted>(id, c.replies[i], log));
    }
    EXPECT_EQ(shown(fire_now(engine, pre_tool())), shown(c.expected)) << c.name;
    EXPECT_EQ(log->taken().size(), c.called) << c.name;
  }
}

TEST(HookEngine, HooksAndHandlersAreSeparateTables) {
  HookEngine engine;
  auto log = std::make_shared<CallLog>();
  engine.register_hook(make_hook("h", 1));
  EXPECT_TRUE(fire_now(engine, pre_tool()).get<HookResult::Continue>());  // no handler: skipped
  engine.register_handler("h", std::make_shared<Scripted>("h", reply_of(HookAction::Block), log));
  engine.register_hook(make_hook("h", 2));  // replaces
  // A hook is identified by its id: registering "h" again leaves one entry, not two.
  EXPECT_EQ(engine.hook_count(), 1u);
  EXPECT_TRUE(fire_now(engine, pre_tool()).get<HookResult::Block>());

  ASSERT_TRUE(engine.unregister_hook("h"));
  EXPECT_FALSE(engine.unregister_hook("h"));
  EXPECT_EQ(engine.hook_count(), 0u);
  EXPECT_EQ(engine.handler_count(), 1u);  // the handler stays bound
  engine.register_hook(make_hook("h", 3));
  EXPECT_TRUE(fire_now(engine, pre_tool()).get<HookResult::Block>());  // and answers the new hook
  engine.unregister_handler("h");
  EXPECT_TRUE(fire_now(engine, pre_tool()).get<HookResult::Continue>());
  EXPECT_EQ(engine.debug_text(),
            "HookEngine { hooks_count: 1, handlers_count: 0, has_event_channel: false }");
}

class Throws final : public HookHandler {
 public:
  HookResponse handle(const HookEvent&) override { throw std::runtime_error("handler failed"); }
};

TEST(HookEngine, AHandlerThatThrowsCountsAsContinue) {
  HookEngine engine;
  auto log = std::make_shared<CallLog>();
  engine.register_hook(make_hook("throws", 1));
  engine.register_handler("throws", std::make_shared<Throws>());
  engine.register_hook(make_hook("after", 2));
  engine.register_handler("after", std::make_shared<Scripted>("after", with_value(7), log));
  const HookResult r = fire_now(engine, pre_tool());
  ASSERT_TRUE(r.get<HookResult::Continue>());
  // The 7 comes from the second hook, so the exception neither left the engine nor ended the run.
  EXPECT_EQ(r.get<HookResult::Continue>()->value, json::Value(7));
}

TEST(HookEngine, AnAsynchronousBlockDoesNotBlock) {
  HookEngine engine;
  auto gate = std::make_shared<Gate>();
  Hook async = make_hook("async", 1);
  async.config.async_execution = true;
  engine.register_hook(async);
  engine.register_handler("async", gate);
  // The firing returns while the handler is still running.
  EXPECT_TRUE(fire_now(engine, pre_tool()).get<HookResult::Continue>());
  // Shows that the handler was really started, and not just left out because it is asynchronous.
  EXPECT_TRUE(gate->wait_for_waiting(1));
  // Without this the handler would stay blocked for good, as the gate has no time limit of its
  // own.
  gate->open();
}

TEST(HookEngine, AHandlerPastItsTimeLimitCountsAsContinueAndLaterHooksRun) {
  HookEngine engine;
  auto gate = std::make_shared<Gate>();
  auto log = std::make_shared<CallLog>();
  Hook slow = make_hook("slow", 1);
  // Short enough to keep the test quick. The gate is still shut when the limit passes, so the
  // outcome does not depend on how fast the machine is.
  slow.config.timeout_ms = 50;
  engine.register_hook(slow);
  engine.register_handler("slow", gate);
  engine.register_hook(make_hook("after", 2));
  engine.register_handler("after", std::make_shared<Scripted>("after", with_value(1), log));

  const HookResult r = fire_now(engine, pre_tool());  // the gate never opens before this returns
  ASSERT_TRUE(r.get<HookResult::Continue>()) << shown(r);
  EXPECT_EQ(r.get<HookResult::Continue>()->value, json::Value(1));
  // The gate writes no log, so "after" is the only id expected even though both handlers were
  // called.
  EXPECT_EQ(log->taken(), std::vector<std::string>{"after"});
  gate->open();  // its late Block is dropped
}

// Takes the engine by value and builds the event in the coroutine's own frame, so both live until
// the firing ends. A spawned task may run after the loop that started it has moved on, and must
// not refer to that loop's locals.
rt::Task<HookResult> fire_owned(std::shared_ptr<HookEngine> engine) {
  const HookEvent event = pre_tool();
  co_return co_await engine->fire(event);
}

// Sleeps so that it really suspends and needs the runtime to resume it; a task that returned at
// once would prove little.
rt::Task<int> after_a_sleep() {
  co_await rt::sleep(1ms);
  co_return 42;
}

TEST(HookEngine, HangingHandlersLeaveTheRuntimeWorkersFree) {
  // More hanging handlers than the runtime has workers: were they called on
  // the workers, nothing else could run until they return.
  auto engine = std::make_shared<HookEngine>();
  auto gate = std::make_shared<Gate>();
  engine->register_hook(make_hook("hangs", 1));
  engine->register_handler("hangs", gate);
  // hardware_concurrency may return 0 when the number is unknown, and the added 4 still leaves
  // some firings. With 8 hardware threads this makes 20.
  const int firings = static_cast<int>(2 * std::thread::hardware_concurrency()) + 4;
  std::vector<rt::JoinHandle<HookResult>> pending;
  for (int i = 0; i < firings; ++i) pending.push_back(rt::spawn(fire_owned(engine)));
  // Waits until all the firings are inside the handler at the same time, so the work below meets
  // the runtime at full load.
  ASSERT_TRUE(gate->wait_for_waiting(firings));
  // Other work still runs meanwhile.
  auto other = std::async(std::launch::async, [] { return rt::block_on(after_a_sleep()); });
  // The limited wait comes before get(), which would block without a limit.
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 42);
  gate->open();
  for (auto& p : pending) {
    auto r = rt::block_on(p.join());
    ASSERT_TRUE(r.has_value());
    // The Block is the gate's own reply, so each firing waited for its handler and did not give up
    // at a time limit.
    EXPECT_TRUE(r->get<HookResult::Block>());
  }
}

}  // namespace
}  // namespace qavo::hooks
