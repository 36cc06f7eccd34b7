// One delegated run, from the definition's lookup to the subagent_end
// event (run_child), and the three ways the executor starts it. Runs hold
// the executor's Shared part, never the executor, so destroying the
// executor can abort the background runs it owns.
#include "subagents/task_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <utility>

#include "agent/loop.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/text/case.hpp"
#include "platform/trace/log.hpp"
#include "subagents/child_permissions.hpp"
#include "tool_server_name.hpp"
#include "tools/builtin/register.hpp"
#include "tools/mcp_tools.hpp"

namespace qavo::subagents {

using protocol::AgentEvent;

struct TaskExecutor::Shared {
  std::string workspace;
  std::shared_ptr<AgentRegistry> agent_registry;
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<mcp::McpManager> mcp_manager;

  mutable std::mutex mu;
  std::weak_ptr<const tools::ToolRegistry> parent_tools;  // under mu
  ParentScope parent;                                     // under mu
  std::map<std::string, BackgroundTask> background;       // under mu
  // Under mu: finished background ids, oldest first. A list, not a deque:
  // a deque allocates its first block when made, which every session that
  // never runs a background task would carry.
  std::list<std::string> finished;
  std::map<std::string, rt::JoinHandle<void>> running;  // under mu
  std::map<std::string, rt::CancellationToken> stops;   // under mu: of the background runs still running

  ParentScope scope() const {
    std::lock_guard lock(mu);
    return parent;
  }
  std::shared_ptr<const tools::ToolRegistry> tools_of_parent() const {
    std::lock_guard lock(mu);
    return parent_tools.lock();
  }
};

namespace {

std::string new_task_id() { return "task-" + ids::uuid_v4(); }

// What a run keeps of the delegating call's context: everything but the
// call's live-output sender, which a run that outlives the call (in the
// background) must not hold open, or the call's output would never end.
tools::ToolContext inherited(const tools::ToolContext& parent) {
  tools::ToolContext copy = parent;
  copy.stream_tx.reset();
  return copy;
}

// What a child is made of, built on the blocking pool: the tool executor
// and the context resolve the workspace on the file system.
struct ChildSetup {
  std::shared_ptr<tools::ToolExecutor> executor;
  agent::AgentConfig config;
  std::optional<tools::ToolContext> context;
};

// How one kind of child differs from another: a delegated task is shaped by
// its agent definition, a skill's run by the skill.
struct ChildShape {
  std::optional<permissions::PermissionPolicy> bound;  // narrows the parent's rights
  bool permissive = false;
  std::size_t max_steps = TaskExecutor::kDefaultMaxSteps;
  // The run settings the child starts from (a skill's run: the session's,
  // its prompt included); absent: the defaults, with `role` and `extra` as
  // the prompt's slots.
  std::optional<agent::AgentConfig> settings{};
  std::optional<std::string> role{};
  std::optional<std::string> extra{};
  std::shared_ptr<skills::SkillRegistry> skill_registry{};  // absent: the parent's
  // Set: the child is offered exactly the parent's tools these entries
  // name (a skill's allowed tools), whatever registered them.
  std::optional<skills::ToolPermissionSet> named_tools{};
};

bool names(const skills::ToolPermissionSet& entries, std::string_view tool) {
  return std::any_of(entries.begin(), entries.end(), [&](const skills::ToolPermission& p) {
    return text::eq_ignore_ascii_case(p.tool, tool);
  });
}

// The parent's tools that `shape` names and the child lacks, added to
// `registry`, and the child's offer cut to the named ones.
void offer_named(const TaskExecutor::Shared& shared, const skills::ToolPermissionSet& entries,
                 tools::ToolRegistry& registry, agent::AgentConfig& c) {
  if (auto parent_tools = shared.tools_of_parent()) {
    for (const auto& d : *parent_tools->shared_definitions())
      if (names(entries, d.name) && !registry.get(d.name))
        if (auto tool = parent_tools->get(d.name)) registry.register_tool(std::move(tool));
  }
  agent::ToolList::List offered;
  for (const auto& d : *registry.shared_definitions())
    if (names(entries, d.name)) offered.push_back(d);
  c.tools = std::move(offered);
}

ChildSetup make_child(const TaskExecutor::Shared& shared, ChildShape shape, const tools::ToolContext& parent,
                      const std::string& child_id) {
  ChildSetup child;
  // Built-ins and batch only: no delegation tool and no Skill.
  child.executor = tools::make_tool_executor(shared.workspace);
  const auto& registry = child.executor->registry();
  if (shape.named_tools) {
    // Added below, with whatever else the entries name.
  } else if (auto parent_tools = shared.tools_of_parent()) {
    for (const auto& d : *parent_tools->shared_definitions())
      if (is_tool_server_name(d.name))
        if (auto tool = parent_tools->get(d.name)) registry->register_tool(std::move(tool));
  } else if (shared.mcp_manager) {
    std::map<std::string, std::vector<mcp::McpTool>> by_server;
    for (auto& [server, tool] : shared.mcp_manager->get_all_tools())
      by_server[server].push_back(std::move(tool));
    for (auto& [server, list] : by_server)
      for (auto& tool : mcp::create_mcp_tools(server, std::move(list), shared.mcp_manager))
        registry->register_tool(std::move(tool));
  }

  // The parent's rights, narrowed by the shape; the same check guards the
  // executor, so its denials hold for calls inside batch too.
  const ParentScope scope = shared.scope();
  auto checker =
      std::make_shared<ChildPermissions>(scope.permission_checker, std::move(shape.bound), shape.permissive);
  child.executor->set_guard_policy(checker);

  // The delegating run's model, which follows the session's /model.
  auto client = parent.llm_client ? parent.llm_client : shared.llm_client;
  tools::ToolContext ctx(shared.workspace);
  ctx.session_id = child_id;
  ctx.llm_client = client;
  ctx.search_config = parent.search_config;
  ctx.sandbox = parent.sandbox;
  ctx.document_parsers = parent.document_parsers;
  ctx.processes = parent.processes;
  ctx.permissions = checker;
  ctx.skill_depth = parent.skill_depth;
  if (parent.sandbox) registry->set_sandbox(parent.sandbox);
  registry->set_processes(parent.processes);
  child.context = std::move(ctx);

  const bool given_settings = shape.settings.has_value();
  if (given_settings) child.config = std::move(*shape.settings);
  agent::AgentConfig& c = child.config;
  if (shape.named_tools) {
    offer_named(shared, *shape.named_tools, *registry, c);
  } else {
    c.tools = registry->shared_definitions();
  }
  // What the child could never run is not offered: a profile that names
  // its tools is not shown every other tool only to be refused it.
  if (auto offered = runnable_only(checker.get(), c.tools)) c.tools = std::move(*offered);
  // The child's offer is the list above, fixed: settings copied from a
  // session would otherwise follow the session's whole registry.
  c.tool_source.reset();
  c.parent_session_id = scope.session_id ? scope.session_id : parent.session_id;
  if (!given_settings) {
    SystemPromptSlots& slots = c.prompt_slots.edit();
    slots.role = std::move(shape.role);
    slots.extra = std::move(shape.extra);
  }
  c.max_tool_rounds = shape.max_steps;
  c.permission_checker = std::move(checker);
  c.confirmation_manager = scope.confirmation_manager;
  c.security_provider = scope.security_provider;
  if (shape.skill_registry) {
    c.skill_registry = std::move(shape.skill_registry);
  } else if (scope.skill_registry) {
    c.skill_registry = scope.skill_registry;
  }
  c.tool_timeout_ms = scope.tool_timeout_ms;
  c.hook_engine = scope.host_hooks && !scope.host_hooks->lost() ? scope.host_hooks : scope.own_hooks;
  c.llm_client = std::move(client);
  return child;
}

// The step limit of the child: its own ask, else the definition's (else
// kDefaultMaxSteps), and never past the definition's limit nor the
// parent's own turn limit; an ask past either fails naming it.
Expected<std::size_t> child_steps(const AgentDefinition& definition, const TaskParams& params,
                                  std::optional<std::uint64_t> parent_steps) {
  const std::uint64_t own = definition.max_steps.value_or(TaskExecutor::kDefaultMaxSteps);
  const std::uint64_t limit = parent_steps ? std::min(own, *parent_steps) : own;
  if (params.max_steps && *params.max_steps > limit)
    return std::unexpected(Error(fmt::format(
        "max_steps {} is above the limit of {} steps for agent '{}'{}", *params.max_steps, limit,
        params.agent,
        parent_steps && *parent_steps < own ? " (the delegating session's own turn limit)" : "")));
  return static_cast<std::size_t>(params.max_steps.value_or(limit));
}

Expected<ChildShape> shape_of(const TaskExecutor::Shared& shared, const AgentDefinition& definition,
                              const TaskParams& params) {
  auto steps = child_steps(definition, params, shared.scope().max_steps);
  if (!steps) return std::unexpected(std::move(steps.error()));
  ChildShape shape;
  if (definition.has_rules()) shape.bound = definition.bounding_policy().with_workspace(shared.workspace);
  shape.permissive = params.permissive;
  shape.max_steps = *steps;
  shape.extra = definition.prompt;
  return shape;
}

// A child's event as its parent's listeners get it: marked with the
// child's run id, or a listener would take the child's agent_end for the
// end of its own run. An event relayed from further down keeps its mark.
AgentEvent relayed(AgentEvent event, const std::string& child_id) {
  if (!event.origin) event.origin = child_id;
  return event;
}

// Forwards the child's events to the session's broadcast until aborted.
rt::Task<void> relay(std::shared_ptr<rt::Receiver<AgentEvent>> rx, AgentEventSender events,
                     std::string child_id) {
  while (auto event = co_await rx->recv()) events.send(relayed(std::move(*event), child_id));
}

// The whole delegated run under `task_id`.
rt::Task<Expected<TaskResult>> run_child(std::shared_ptr<const TaskExecutor::Shared> shared,
                                         std::string task_id, TaskParams params, tools::ToolContext parent,
                                         std::optional<AgentEventSender> events,
                                         std::optional<rt::CancellationToken> cancel = std::nullopt) {
  std::string child_id = "subagent-" + task_id;
  auto definition = shared->agent_registry->get(params.agent);
  if (!definition) co_return std::unexpected(Error(fmt::format("Unknown agent type: '{}'", params.agent)));
  auto shape = shape_of(*shared, *definition, params);
  if (!shape) co_return std::unexpected(std::move(shape.error()));
  if (events) {
    events->send(AgentEvent::SubagentStart{task_id, child_id, parent.session_id.value_or(std::string()),
                                           params.agent, params.description});
  }

  auto build = [&] { return make_child(*shared, std::move(*shape), parent, child_id); };
  ChildSetup child = co_await rt::spawn_blocking(std::move(build));
  auto client = child.config.llm_client;
  auto loop = std::make_unique<agent::AgentLoop>(std::move(client), child.executor, std::move(*child.context),
                                                 std::move(child.config));

  // The child's events pass through a channel of 100 that the relay drains;
  // once the run is over the relay stops and what it left is forwarded
  // here, so subagent_end follows every event of the child.
  agent::RunOptions options{
      .session_id = child_id, .cancel = std::move(cancel), .observation = agent::RunObservation::Hooked};
  std::shared_ptr<rt::Receiver<AgentEvent>> rx;
  rt::TaskSet<void> relays;
  if (events) {
    auto [tx, receiver] = rt::channel<AgentEvent>(100);
    rx = std::make_shared<rt::Receiver<AgentEvent>>(std::move(receiver));
    options.events = std::move(tx);
    relays.spawn(relay(rx, *events, child_id));
  }
  auto outcome = co_await loop->run_prompt({}, params.prompt, std::move(options));
  loop.reset();
  if (events) {
    relays.abort_all();
    while (co_await relays.join_next()) {
    }
    while (auto event = rx->try_recv()) events->send(relayed(std::move(*event), child_id));
  }

  TaskResult result{.task_id = std::move(task_id),
                    .session_id = std::move(child_id),
                    .agent = params.agent,
                    .output = outcome ? std::move(outcome->text)
                                      : fmt::format("Task failed: {}", outcome.error().to_string()),
                    .success = outcome.has_value()};
  if (events)
    events->send(AgentEvent::SubagentEnd{result.task_id, result.session_id, result.agent, result.output,
                                         result.success});
  co_return result;
}

TaskResult failed_result(std::string agent, std::string output) {
  return TaskResult{.task_id = new_task_id(),
                    .session_id = {},
                    .agent = std::move(agent),
                    .output = std::move(output),
                    .success = false};
}

// One item of a parallel run: waits for a permit, then runs.
rt::Task<TaskResult> parallel_item(std::shared_ptr<const TaskExecutor::Shared> shared,
                                   std::shared_ptr<const rt::Semaphore> permits, TaskParams params,
                                   tools::ToolContext parent, std::optional<AgentEventSender> events) {
  auto permit = co_await permits->acquire();
  std::string agent = params.agent;
  auto result = co_await run_child(std::move(shared), new_task_id(), std::move(params), std::move(parent),
                                   std::move(events));
  if (!result)
    co_return failed_result(std::move(agent), fmt::format("Task failed: {}", result.error().to_string()));
  co_return std::move(*result);
}

// A background run: its outcome is recorded under the id it was started with.
rt::Task<void> background_run(std::shared_ptr<TaskExecutor::Shared> shared, std::string task_id,
                              TaskParams params, tools::ToolContext parent,
                              std::optional<AgentEventSender> events, rt::CancellationToken stop) {
  std::string agent = params.agent;
  auto outcome =
      co_await run_child(shared, task_id, std::move(params), std::move(parent), std::move(events), stop);
  TaskResult result;
  if (outcome) {
    result = std::move(*outcome);
  } else {
    trace::error("Background task {} failed: {}", task_id, outcome.error().to_string());
    result = TaskResult{.task_id = task_id,
                        .session_id = {},
                        .agent = std::move(agent),
                        .output = fmt::format("Task failed: {}", outcome.error().to_string()),
                        .success = false};
  }
  std::lock_guard lock(shared->mu);
  shared->stops.erase(task_id);
  shared->background[task_id].result = std::move(result);
  shared->finished.push_back(task_id);
  while (shared->finished.size() > TaskExecutor::kBackgroundResultsKept) {
    shared->background.erase(shared->finished.front());
    shared->finished.pop_front();
  }
}

}  // namespace

TaskExecutor::TaskExecutor(std::string workspace, std::shared_ptr<AgentRegistry> agent_registry,
                           std::shared_ptr<llm::LlmClient> llm_client,
                           std::shared_ptr<mcp::McpManager> mcp_manager)
    : shared_(std::make_shared<Shared>()) {
  shared_->workspace = std::move(workspace);
  shared_->agent_registry = std::move(agent_registry);
  shared_->llm_client = std::move(llm_client);
  shared_->mcp_manager = std::move(mcp_manager);
}

TaskExecutor::~TaskExecutor() {
  std::map<std::string, rt::JoinHandle<void>> running;
  {
    std::lock_guard lock(shared_->mu);
    running.swap(shared_->running);
  }
  for (auto& [id, handle] : running) handle.abort();
}

void TaskExecutor::inherit(ParentScope scope) {
  std::lock_guard lock(shared_->mu);
  shared_->parent = std::move(scope);
}

void TaskExecutor::offer_tools_of(std::weak_ptr<const tools::ToolRegistry> registry) {
  std::lock_guard lock(shared_->mu);
  shared_->parent_tools = std::move(registry);
}

const std::shared_ptr<AgentRegistry>& TaskExecutor::agent_registry() const { return shared_->agent_registry; }

bool TaskExecutor::has_agent(std::string_view agent_type) const {
  return shared_->agent_registry->get(agent_type).has_value();
}

rt::Task<Expected<TaskResult>> TaskExecutor::execute(TaskParams params, const tools::ToolContext& parent,
                                                     std::optional<AgentEventSender> events) const {
  co_return co_await run_child(shared_, new_task_id(), std::move(params), inherited(parent),
                               std::move(events));
}

Expected<std::string> TaskExecutor::execute_background(TaskParams params, const tools::ToolContext& parent,
                                                       std::optional<AgentEventSender> events) const {
  std::string id = new_task_id();
  rt::CancellationToken stop;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stops.size() >= kMaxRunningBackground)
      return std::unexpected(Error(fmt::format(
          "at most {} background tasks may run at once; wait for one to finish", kMaxRunningBackground)));
    shared_->background[id] = BackgroundTask{.agent = params.agent, .result = std::nullopt};
    shared_->stops.emplace(id, stop);
  }
  // Started outside the lock, which the run takes when it ends.
  auto handle = rt::spawn(
      background_run(shared_, id, std::move(params), inherited(parent), std::move(events), std::move(stop)));
  std::lock_guard lock(shared_->mu);
  std::erase_if(shared_->running, [](const auto& entry) { return entry.second.is_finished(); });
  shared_->running.emplace(id, std::move(handle));
  return id;
}

bool TaskExecutor::cancel_background() const {
  std::map<std::string, rt::CancellationToken> stops;
  {
    std::lock_guard lock(shared_->mu);
    stops = shared_->stops;
  }
  for (auto& [id, stop] : stops) stop.cancel();
  return !stops.empty();
}

rt::Task<std::vector<TaskResult>> TaskExecutor::execute_parallel(
    std::vector<TaskParams> tasks, const tools::ToolContext& parent,
    std::optional<AgentEventSender> events) const {
  auto permits = std::make_shared<const rt::Semaphore>(kParallelLimit);
  std::vector<std::string> agents;
  std::vector<rt::Task<TaskResult>> items;
  for (TaskParams& params : tasks) {
    agents.push_back(params.agent);
    items.push_back(parallel_item(shared_, permits, std::move(params), inherited(parent), events));
  }
  auto outcomes = co_await rt::join_all(std::move(items));
  std::vector<TaskResult> results;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) {
      results.push_back(std::move(*outcomes[i]));
      continue;
    }
    std::string why = "unknown error";
    try {
      std::rethrow_exception(outcomes[i].error());
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    // A task ended by the run's own cancellation did not fail.
    if (rt::detail::is_cancellation(outcomes[i].error()))
      trace::debug("Parallel task cancelled: {}", why);
    else
      trace::error("Parallel task panicked: {}", why);
    results.push_back(failed_result(agents[i], fmt::format("Task panicked: {}", why)));
  }
  co_return results;
}

rt::Task<Expected<agent::AgentResult>> TaskExecutor::run_skill(SkillRun run,
                                                               const tools::ToolContext& parent) const {
  auto shared = shared_;
  ChildShape shape;
  // On the workspace, so that a path pattern ("write(CHANGELOG.md)")
  // matches the path however the model writes it.
  shape.bound = skill_policy(*run.skill).with_workspace(shared->workspace);
  shape.max_steps = run.settings.max_tool_rounds;
  shape.settings = std::move(run.settings);
  shape.named_tools = run.skill->parse_allowed_tools();
  // The skill's allowed tools bound the child through its permission
  // policy, which also matches their argument patterns ("bash(echo *)").
  // The skill gate can match no pattern but "*" and would refuse such an
  // entry's tool outright, so the child's gate holds no skill.
  shape.skill_registry = std::make_shared<skills::SkillRegistry>();
  const std::string child_id = "skill-" + ids::uuid_v4();
  tools::ToolContext context = inherited(parent);
  ++context.skill_depth;  // what the child's own Skill calls are nested in
  auto build = [&] { return make_child(*shared, std::move(shape), context, child_id); };
  ChildSetup child = co_await rt::spawn_blocking(std::move(build));
  auto client = child.config.llm_client;
  auto loop = std::make_unique<agent::AgentLoop>(std::move(client), child.executor, std::move(*child.context),
                                                 std::move(child.config));
  // Its events do not reach the caller: the run is only logged.
  co_return co_await loop->run_prompt({}, std::move(run.prompt),
                                      agent::RunOptions{.observation = agent::RunObservation::Logged});
}

std::optional<BackgroundTask> TaskExecutor::background_result(const std::string& task_id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->background.find(task_id);
  if (it == shared_->background.end()) return std::nullopt;
  return it->second;
}

}  // namespace qavo::subagents
