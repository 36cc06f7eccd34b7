#pragma once
// What the loop's tests share: a loop over the scripted model client and a
// temporary workspace, tools that answer as told, fake collaborators, and a
// run that collects every event it sends. The bodies are in
// loop_fixture.cpp, compiled once into the area's binary.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop.hpp"
#include "hooks/hook_executor.hpp"
#include "security/security_provider.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool.hpp"

namespace qavo::tools {
class ToolRegistry;
}

namespace qavo::testing {

// A tool that runs a coroutine given by the test.
class LambdaTool : public tools::Tool {
 public:
  using Body =
      std::function<rt::Task<Expected<tools::ToolOutput>>(const json::Value&, const tools::ToolContext&)>;
  LambdaTool(std::string name, Body body);
  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  std::string name_;
  Body body_;
};

// A body that answers `text` at once.
LambdaTool::Body answers(std::string text);

// Records every hook event and answers with the result the test sets per kind.
class FakeHooks : public hooks::HookExecutor {
 public:
  std::string debug_text() const override;
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent& event) override;
  std::vector<hooks::HookEvent> fired() const;
  // Waits until `n` events were fired, at most `bound`; true when they were.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds bound) const;
  std::vector<hooks::HookEventType> kinds() const;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<hooks::HookEvent> events;
  std::map<hooks::HookEventType, hooks::HookResult> answers;
};

// Redacts "secret" to "[REDACTED]" and records what it was shown.
class FakeSecurity : public security::SecurityProvider {
 public:
  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  void wipe() override;
  void register_hooks() override;
  void teardown() override;

  std::mutex mu;
  std::vector<std::string> tainted;
};

// The outcome of one run and the events it sent, in arrival order.
struct RunOutcome {
  Expected<agent::AgentResult> result;
  std::vector<protocol::AgentEvent> events;

  std::vector<std::string> types() const;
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
  // How a run starts: a call on the loop with the run's event sender (none
  // when the run is not streamed).
  using Start = std::function<rt::Task<Expected<agent::AgentResult>>(const agent::AgentLoop&,
                                                                     std::optional<agent::EventSender>)>;

  LoopTest();
  ~LoopTest() override;

  // Registers a tool under `name` in the loop's executor.
  void add_tool(const std::string& name, LambdaTool::Body body);

  agent::AgentLoop make_loop() const;

  // One run through execute_loop; with `streamed` the run has an event channel.
  RunOutcome run(std::string prompt, bool streamed = true, std::vector<llm::Message> history = {},
                 std::optional<std::string> session_id = std::nullopt);
  RunOutcome run_with(agent::AgentLoop loop, const Start& start, bool streamed);

  TempDir workspace;
  std::shared_ptr<FakeLlmClient> client;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::shared_ptr<tools::ToolExecutor> executor;
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;
  agent::AgentConfig loop_config;
  rt::CancellationToken cancel;
};

}  // namespace qavo::testing
