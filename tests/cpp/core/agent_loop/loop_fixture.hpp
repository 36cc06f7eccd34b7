#pragma once
// What the loop's tests share: a loop over the scripted model client and a
// temporary workspace, tools that answer as told, fake collaborators, and a
// run that collects every event it sends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "hooks/hook_executor.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "security/security_provider.hpp"
#include "support/fake_llm_client.hpp"
#include "tools/builtin/register.hpp"
#include "tools/tool.hpp"

namespace qavo::testing {

// A directory under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qavo-loop-XXXXXX").string();
    path = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A tool that runs a coroutine given by the test.
class LambdaTool : public tools::Tool {
 public:
  using Body =
      std::function<rt::Task<Expected<tools::ToolOutput>>(const json::Value&, const tools::ToolContext&)>;
  LambdaTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool " + name_; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override {
    co_return co_await body_(args, ctx);
  }

 private:
  std::string name_;
  Body body_;
};

// A body that answers "<name> ok" at once.
inline LambdaTool::Body answers(std::string text) {
  return [text](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
    co_return tools::ToolOutput::success(text);
  };
}

// Records every hook event and answers with the result the test sets per kind.
class FakeHooks : public hooks::HookExecutor {
 public:
  std::string debug_text() const override { return "FakeHooks"; }
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override {
    hooks::HookResult answer;
    {
      std::lock_guard lock(mu);
      events.push_back(event);
      if (auto it = answers.find(event.event_type()); it != answers.end()) answer = it->second;
    }
    cv.notify_all();
    co_return answer;
  }
  std::vector<hooks::HookEvent> fired() const {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits until `n` events were fired, at most `bound`; true when they were.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return events.size() >= n; });
  }
  std::vector<hooks::HookEventType> kinds() const {
    std::vector<hooks::HookEventType> out;
    for (const auto& e : fired()) out.push_back(e.event_type());
    return out;
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<hooks::HookEvent> events;
  std::map<hooks::HookEventType, hooks::HookResult> answers;
};

// Redacts "secret" to "[REDACTED]" and records what it was shown.
class FakeSecurity : public security::SecurityProvider {
 public:
  void taint_input(std::string_view text) override {
    std::lock_guard lock(mu);
    tainted.emplace_back(text);
  }
  std::string sanitize_output(std::string_view text) override {
    std::string out(text);
    for (auto pos = out.find("secret"); pos != std::string::npos; pos = out.find("secret", pos))
      out.replace(pos, 6, "[REDACTED]");
    return out;
  }
  void wipe() override {}
  void register_hooks() override {}
  void teardown() override {}

  std::mutex mu;
  std::vector<std::string> tainted;
};

// The outcome of one run and the events it sent, in arrival order.
struct RunOutcome {
  Expected<agent::AgentResult> result;
  std::vector<protocol::AgentEvent> events;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type());
    return out;
  }
  template <class K>
  std::vector<K> of() const {
    std::vector<K> out;
    for (const auto& e : events)
      if (auto* k = e.get<K>()) out.push_back(*k);
    return out;
  }
  const std::string& error() const { return result.error().message(); }
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() { loop_config.skill_registry = nullptr; }

  // Registers a tool under `name` in the loop's executor.
  void add_tool(const std::string& name, LambdaTool::Body body) {
    registry->register_tool(std::make_shared<LambdaTool>(name, std::move(body)));
    llm::ToolDefinition def{name, "test tool " + name, json::Value::object()};
    loop_config.tools.push_back(def);
  }

  agent::AgentLoop make_loop() const {
    agent::AgentLoop loop(client, executor, tools::ToolContext(workspace.path), loop_config, lane_queue);
    loop.retry_pause_unit = std::chrono::milliseconds(1);
    return loop;
  }

  // One run through execute_loop; with `streamed` the run has an event channel.
  RunOutcome run(std::string prompt, bool streamed = true, std::vector<llm::Message> history = {},
                 std::optional<std::string> session_id = std::nullopt) {
    return run_with(
        make_loop(),
        [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
          return loop.execute_loop(history, prompt, session_id, std::move(tx), cancel);
        },
        streamed);
  }

  template <class Start>
  RunOutcome run_with(agent::AgentLoop loop, Start start, bool streamed) {
    auto [tx, rx] = rt::channel<protocol::AgentEvent>(4096);
    std::optional<agent::EventSender> sender(std::move(tx));
    if (!streamed) sender.reset();
    RunOutcome out{rt::block_on(start(loop, std::move(sender))), {}};
    // Read until every producer (the loop, output forwarders, the relay) has
    // let go of the channel, each wait bounded.
    for (;;) {
      auto next = rt::block_on(rt::timeout(std::chrono::seconds(10), rx.recv()));
      if (!next) {
        ADD_FAILURE() << "a producer kept the event channel open";
        break;
      }
      if (!*next) break;
      out.events.push_back(std::move(**next));
    }
    return out;
  }

  TempDir workspace;
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>(workspace.path);
  std::shared_ptr<tools::ToolExecutor> executor =
      std::make_shared<tools::ToolExecutor>(workspace.path.string(), registry);
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;
  agent::AgentConfig loop_config;
  rt::CancellationToken cancel;
};

}  // namespace qavo::testing
