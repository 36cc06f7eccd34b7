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
#include "memory/memory_store.hpp"
#include "permissions/permission_checker.hpp"
#include "platform/runtime/cancellation.hpp"
#include "security/security_provider.hpp"
#include "skills/skill_registry.hpp"
#include "support/fake_hooks.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_security.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool.hpp"

namespace qavo::tools {
class ToolRegistry;
}

namespace qavo::testing {

// A body that answers `text` at once.
FakeTool::Body answers(std::string text);

// A registry of one skill of this kind with this allowed-tools text.
std::shared_ptr<skills::SkillRegistry> skill_registry_of(
    std::string name, std::optional<std::string> allowed_tools,
    skills::SkillKind kind = skills::SkillKind::Instruction,
    std::shared_ptr<skills::SkillRegistry> registry = std::make_shared<skills::SkillRegistry>());

// A memory store that answers searches with `items` and keeps what it is
// given; `fail` makes both fail. Runs use no other operation: the rest fail. With `after` set, a store waits
// (bounded) for that token first and notes "store {content}" in the journal.
class FakeMemoryStore : public memory::MemoryStore {
 public:
  rt::Task<Expected<void>> store(memory::MemoryItem item) override;
  rt::Task<Expected<std::vector<memory::MemoryItem>>> search(std::string query, std::size_t limit) override;
  rt::Task<Expected<std::optional<memory::MemoryItem>>> retrieve(std::string id) override;
  rt::Task<Expected<std::vector<memory::MemoryItem>>> search_by_tags(std::vector<std::string> tags,
                                                                     std::size_t limit) override;
  rt::Task<Expected<std::vector<memory::MemoryItem>>> get_recent(std::size_t limit) override;
  rt::Task<Expected<std::vector<memory::MemoryItem>>> get_important(float minimum,
                                                                    std::size_t limit) override;
  rt::Task<Expected<void>> remove(std::string id) override;
  rt::Task<Expected<void>> clear() override;
  rt::Task<Expected<std::size_t>> count() override;
  rt::Task<Expected<std::size_t>> prune(memory::PrunePolicy policy) override;

  std::vector<memory::MemoryItem> items;
  bool fail = false;
  std::vector<std::pair<std::string, std::size_t>> queries;
  std::vector<memory::MemoryItem> stored;
  std::shared_ptr<Journal> journal;
  std::optional<rt::CancellationToken> after;
};

// Answers every check with one decision and notes the arguments it saw.
class FixedPermission : public permissions::PermissionChecker {
 public:
  explicit FixedPermission(permissions::PermissionDecision d) : decision(d) {}
  permissions::PermissionDecision check(std::string_view tool, const json::Value& args) const override;
  std::vector<json::Value> seen() const;

  permissions::PermissionDecision decision;

 private:
  mutable std::mutex mu_;
  mutable std::vector<json::Value> seen_;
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

// The loop's default timings, with a retry pausing a millisecond.
inline agent::LoopTimings quick_timings() { return {.retry_pause_unit = std::chrono::milliseconds(1)}; }

class LoopTest : public ::testing::Test {
 protected:
  // How a run starts: a call on the loop with the run's event sender (none
  // when the run is not streamed).
  using Start = std::function<rt::Task<Expected<agent::AgentResult>>(const agent::AgentLoop&,
                                                                     std::optional<agent::EventSender>)>;

  LoopTest();
  ~LoopTest() override;

  // Registers a tool under `name` in the loop's executor.
  void add_tool(const std::string& name, FakeTool::Body body);

  // A loop on the fixture's parts; its retries pause a millisecond unless
  // the test gives other timings.
  agent::AgentLoop make_loop(agent::LoopTimings timings = quick_timings()) const;

  // One quiet prompt run (the turns alone); with `streamed` the run has an
  // event channel.
  RunOutcome run(std::string prompt, bool streamed = true, llm::History history = {},
                 std::optional<std::string> session_id = std::nullopt);
  RunOutcome run_with(agent::AgentLoop loop, const Start& start, bool streamed);

  TempDir workspace;
  std::shared_ptr<FakeLlmClient> client;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::shared_ptr<tools::ToolExecutor> executor;
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;
  agent::AgentConfig loop_config;  // allows every tool call unless a test says otherwise
  rt::CancellationToken cancel;
};

}  // namespace qavo::testing
