/*
 * Builds and drives the agent loop for the tests and implements its fake collaborators. The
 * fixture joins a scripted client, a tool registry and an executor over one temporary workspace,
 * and each new loop is made from these parts and the configuration as they stand at that moment,
 * so a test changes them before it starts a run. A run is carried to its end first, and only then
 * are its events read from the channel into the outcome. The memory store and the permission
 * checker keep what they were given, for the test to compare afterwards.
 */
#include "loop_fixture.hpp"

#include "platform/runtime/channel.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {

FakeTool::Body answers(std::string text) {
  // The coroutine reads text from the closure and not from its own frame, so the body has to
  // outlive each task it returns.
  return [text](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
    co_return tools::ToolOutput::success(text);
  };
}

std::shared_ptr<skills::SkillRegistry> skill_registry_of(std::string name,
                                                         std::optional<std::string> allowed_tools,
                                                         skills::SkillKind kind,
                                                         std::shared_ptr<skills::SkillRegistry> registry) {
  // Adds to the registry it was given and returns that same one, so calls can be chained to gather
  // several skills.
  registry->register_unchecked(std::make_shared<skills::Skill>(
      skills::Skill{std::move(name), "", std::move(allowed_tools), false, kind, {}, std::nullopt, ""}));
  return registry;
}

// ---- FakeMemoryStore

rt::Task<Expected<void>> FakeMemoryStore::store(memory::MemoryItem item) {
  if (after) {
    // A token that never comes does not fail the store. After ten seconds the journal gets "store
    // before its token" and the store goes on, so a wrong order shows up as a wrong entry and not
    // as a hang.
    const bool met = (co_await rt::timeout(std::chrono::seconds(10), after->cancelled())).has_value();
    if (journal) journal->note(met ? "store " + item.content : "store before its token");
  }
  if (fail) co_return std::unexpected(Error("store unavailable"));
  stored.push_back(std::move(item));
  co_return Expected<void>();
}

rt::Task<Expected<std::vector<memory::MemoryItem>>> FakeMemoryStore::search(std::string query,
                                                                            std::size_t limit) {
  // Noted before the failure check, so a failed search can be seen as well.
  queries.push_back({query, limit});
  if (fail) co_return std::unexpected(Error("store unavailable"));
  co_return items;
}

namespace {
// An error instead of an empty value, so that a run which began to use one of these operations
// would not mistake the answer for a real one.
Error not_used_by_runs() { return Error("not used by runs"); }
}  // namespace

rt::Task<Expected<std::optional<memory::MemoryItem>>> FakeMemoryStore::retrieve(std::string) {
  co_return std::unexpected(not_used_by_runs());
}
rt::Task<Expected<std::vector<memory::MemoryItem>>> FakeMemoryStore::search_by_tags(std::vector<std::string>,
                                                                                    std::size_t) {
  co_return std::unexpected(not_used_by_runs());
}
rt::Task<Expected<std::vector<memory::MemoryItem>>> FakeMemoryStore::get_recent(std::size_t) {
  co_return std::unexpected(not_used_by_runs());
}
rt::Task<Expected<std::vector<memory::MemoryItem>>> FakeMemoryStore::get_important(float, std::size_t) {
  co_return std::unexpected(not_used_by_runs());
}
rt::Task<Expected<void>> FakeMemoryStore::remove(std::string) {
  co_return std::unexpected(not_used_by_runs());
}
rt::Task<Expected<void>> FakeMemoryStore::clear() { co_return std::unexpected(not_used_by_runs()); }
rt::Task<Expected<std::size_t>> FakeMemoryStore::count() { co_return std::unexpected(not_used_by_runs()); }
rt::Task<Expected<std::size_t>> FakeMemoryStore::prune(memory::PrunePolicy) {
  co_return std::unexpected(not_used_by_runs());
}

// ---- FixedPermission

permissions::PermissionDecision FixedPermission::check(std::string_view, const json::Value& args) const {
  // check is const, which is why the list and its mutex are mutable. seen returns a copy made
  // under the same lock.
  std::lock_guard lock(mu_);
  seen_.push_back(args);
  return decision;
}

std::vector<json::Value> FixedPermission::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// ---- RunOutcome

std::vector<std::string> RunOutcome::types() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// ---- LoopTest

LoopTest::LoopTest()
    : client(std::make_shared<FakeLlmClient>()),
      registry(std::make_shared<tools::ToolRegistry>(workspace.path())),
      executor(std::make_shared<tools::ToolExecutor>(workspace.str(), registry)) {
  // The initialisers depend on the order of the members in the class: the workspace comes before
  // the registry that takes its path, and the registry before the executor that shares it.
  loop_config.skill_registry = nullptr;
  loop_config.permission_checker = std::make_shared<FixedPermission>(permissions::PermissionDecision::Allow);
}

LoopTest::~LoopTest() = default;

// A tool has to be in two places: the registry, where the executor finds it, and the configured
// list, from which it is offered to the model.
void LoopTest::add_tool(const std::string& name, FakeTool::Body body) {
  registry->register_tool(FakeTool::running(name, std::move(body)));
  llm::ToolDefinition def{name, "test tool " + name, json::Value::object()};
  loop_config.tools.push_back(def);
}

agent::AgentLoop LoopTest::make_loop(agent::LoopTimings timings) const {
  return agent::AgentLoop(client, executor, tools::ToolContext(workspace.path()), loop_config, lane_queue,
                          timings);
}

RunOutcome LoopTest::run(std::string prompt, bool streamed, llm::History history,
                         std::optional<std::string> session_id) {
  return run_with(
      make_loop(),
      [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
        // Capturing by reference holds because run_with blocks on the task before this function
        // returns.
        return loop.run_prompt(history, prompt,
                               {.session_id = session_id, .events = std::move(tx), .cancel = cancel});
      },
      streamed);
}

RunOutcome LoopTest::run_with(agent::AgentLoop loop, const Start& start, bool streamed) {
  // Nothing is read until the run has ended, so the capacity has to hold all the events of a run.
  auto [tx, rx] = rt::channel<protocol::AgentEvent>(4096);
  std::optional<agent::EventSender> sender(std::move(tx));
  // Dropping the only sender closes the channel, so the loop below ends at once with no events.
  if (!streamed) sender.reset();
  RunOutcome out{rt::block_on(start(loop, std::move(sender))), {}};
  // Read until every producer (the loop, output forwarders, the relay) has
  // let go of the channel, each wait bounded.
  for (;;) {
    // Two layers to tell apart: an empty outer value means the wait ran out, an empty inner one
    // that the channel is closed and drained.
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

}  // namespace qavo::testing
