// The 25 wiring steps, one function each, called in order by wire_session.
// A step whose subsystem does not exist yet is kept in its place, empty, so
// that the subsystem fills it without moving the others.
#include "api/session_wiring.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "api/agent.hpp"
#include "api/agents_md.hpp"
#include "api/runtime_tracking.hpp"
#include "api/session_tool_source.hpp"
#include "api/skill_tool.hpp"
#include "api/wait_for_store.hpp"
#include "hooks/hook_engine.hpp"
#include "memory/agent_memory.hpp"
#include "memory/file_memory_store.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/ids/uuid.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "plugin/mount.hpp"
#include "protocol/agent_event.hpp"
#include "scheduler/cron_commands.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "store/session_store.hpp"
#include "subagents/agent_files.hpp"
#include "subagents/agent_registry.hpp"
#include "subagents/child_permissions.hpp"
#include "subagents/register.hpp"
#include "subagents/task_executor.hpp"
#include "tools/builtin/register.hpp"
#include "tools/executor.hpp"
#include "tools/mcp_tools.hpp"
#include "tools/scratch_folder.hpp"

namespace qavo::api {
namespace fs = std::filesystem;

namespace {

// What the steps hand on to each other.
struct Wiring {
  const Agent& agent;
  const SessionOptions& options;
  std::shared_ptr<llm::LlmClient> llm_client;
  std::vector<std::string> own_servers;  // session-level servers merged into the agent's manager

  fs::path workspace{};
  fs::path workspace_given{};    // as the caller named it, maybe through a link
  std::string workspace_text{};  // display form
  bool resolved = false;         // `workspace` is canonical
  // The workspace's names for path checks (permission policy, hooks), from
  // the one resolution above.
  std::optional<permissions::WorkspaceRoots> roots{};
  std::shared_ptr<tools::ToolExecutor> tool_executor{};
  std::shared_ptr<subagents::AgentRegistry> agent_registry{};
  std::shared_ptr<subagents::TaskExecutor> task_executor{};
  std::shared_ptr<const tools::ToolDefinitions> tool_definitions{};
  SystemPromptSlots prompt_slots{};
  std::shared_ptr<skills::SkillRegistry> skill_registry{};
  std::shared_ptr<memory::AgentMemory> memory{};
  std::optional<std::string> init_warning{};
  std::optional<agent::AgentConfig> config{};  // set by step 13; a default one would make a skill registry
  std::optional<rt::BroadcastSender<protocol::AgentEvent>> event_tx{};
  std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue{};
  std::optional<tools::ToolContext> tool_context{};
  std::string session_id{};
  std::shared_ptr<store::SessionStore> session_store{};
  std::shared_ptr<scheduler::CronScheduler> cron_scheduler{};
  std::optional<rt::Receiver<scheduler::ScheduledFire>> fired_prompts{};
  std::optional<commands::CommandRegistry> commands{};
  std::shared_ptr<hooks::HookEngine> hook_engine{};
  std::shared_ptr<hooks::HookExecutor> hook_executor{};
  std::string model_name{};
  std::shared_ptr<mcp::McpManager> mcp_manager{};
  std::shared_ptr<SkillTool> skill_tool{};
};

// 1. The canonical workspace, or the path as given when it does not resolve.
void wire_workspace(Wiring& w, std::string workspace) {
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace, ec);
  w.workspace_given = workspace;
  w.resolved = !ec;
  w.workspace = ec ? fs::path(workspace) : std::move(canonical);
  w.workspace_text = text::to_utf8_lossy(w.workspace.native());
  w.roots = permissions::WorkspaceRoots::of(w.workspace_given, w.resolved ? &w.workspace : nullptr);
}

// 2. The executor with a fresh registry of the built-in tools. Its default
//    context is on the workspace resolved in step 1 unless the display form
//    names another path (bytes that are not UTF-8), which it resolves itself.
void wire_tool_executor(Wiring& w) {
  w.tool_executor = w.workspace_text == w.workspace.native()
                        ? tools::make_tool_executor(w.workspace_text, w.workspace)
                        : tools::make_tool_executor(w.workspace_text);
}

// 3. Agent definitions: the built-ins, then the configured directories and
//    the options', in order; a later definition replaces one of its name.
void wire_agent_definitions(Wiring& w) {
  w.agent_registry = std::make_shared<subagents::AgentRegistry>();
  auto load = [&](const fs::path& dir) {
    for (auto& definition : subagents::load_agents_from_dir(dir))
      w.agent_registry->register_agent(std::move(definition));
  };
  for (const auto& dir : w.agent.code_config().agent_dirs) load(dir);
  for (const auto& dir : w.options.agent_dirs) load(dir);
}

// 4. The delegation tools over one task executor, on the session's model
//    client and tool servers. What the children inherit follows once the
//    run settings and hooks exist (wire_child_rights).
void wire_delegation_tools(Wiring& w) {
  w.task_executor = subagents::register_task_with_mcp(
      w.tool_executor->registry(), w.llm_client, w.agent_registry, w.workspace_text, w.options.mcp_manager);
}

// 5. Tool-server tools of the options' manager. The session offers the
//    agent's configured servers, those added live for every session and
//    those of its list as last refreshed, plus the servers it brought
//    (merged into the agent's manager on opening), which that list does not
//    hold; on any other manager, every server it has. The offer
//    follows those servers from now on (McpToolOffer).
void wire_tool_server_tools(Wiring& w) {
  const auto& manager = w.options.mcp_manager;
  if (!manager) return;
  std::set<std::string> servers(w.own_servers.begin(), w.own_servers.end());
  const bool agents = manager == w.agent.global_mcp();
  // The configured servers too: one that lists no tools yet may add some.
  if (agents)
    for (const auto& config : w.agent.code_config().mcp_servers) servers.insert(config.name);
  for (const auto& [server, tool] : agents ? w.agent.global_mcp_tools() : manager->get_all_tools())
    servers.insert(server);
  auto offer = mcp::McpToolOffer::of(manager, w.tool_executor->registry());
  for (const std::string& server : servers) offer->follow(server);
  // The servers added live for every session, now and later.
  if (agents) offer->follow_shared();
}

// 6. The definitions registered so far (shared, not copied); plugin and
//    Skill tools come later and each run takes the registry's list of then.
void wire_tool_definitions(Wiring& w) {
  w.tool_definitions = w.tool_executor->registry()->shared_definitions();
}

// 7. The options' slots, else the agent's, with the options' persona and
//    instruction skills laid over them.
void wire_prompt_slots(Wiring& w) {
  w.prompt_slots = w.options.prompt_slots ? *w.options.prompt_slots : w.agent.config().prompt_slots.get();
  for (const auto& skill : w.options.prompt_skills) {
    if (skill->content.empty()) continue;
    if (skill->kind == skills::SkillKind::Persona) {
      w.prompt_slots.role = skill->content;
    } else if (skill->kind == skills::SkillKind::Instruction) {
      auto& extra = w.prompt_slots.extra;
      extra = extra ? fmt::format("{}\n\n{}", *extra, skill->content) : skill->content;
    }
  }
}

// 8. The workspace's AGENTS.md, read once now.
void wire_agents_md(Wiring& w) {
  if (auto content = read_agents_md(w.workspace)) append_agents_md(w.prompt_slots, *content);
}

// 9. A registry of the session's own: a fork of the agent's (else the
//    built-ins), then the options' registry's skills over them, then the
//    options' skill directories in order.
void wire_skill_registry(Wiring& w) {
  const auto& agent_skills = w.agent.config().skill_registry;
  w.skill_registry = agent_skills ? agent_skills->fork() : skills::SkillRegistry::with_builtins();
  if (w.options.skill_registry) {
    for (auto& skill : w.options.skill_registry->all())
      w.skill_registry->register_unchecked(std::move(skill));
  }
  for (const std::string& dir : w.options.skill_dirs) {
    if (auto loaded = w.skill_registry->load_from_dir(dir); !loaded) {
      trace::warn("Failed to load session skill dir — skipping",
                  {{"dir", dir}, {"error", loaded.error().to_string()}});
    }
  }
}

// 10. Plugins, over the session's own model client (a per-session model
//     included) and its security provider.
void wire_plugins(Wiring& w) {
  if (w.options.plugins.empty()) return;
  const plugin::PluginContext context{.llm_client = w.llm_client,
                                      .document_parsers = w.options.document_parsers,
                                      .skill_registry = w.skill_registry,
                                      .security_provider = w.options.security_provider};
  plugin::mount_plugins(w.options.plugins, *w.tool_executor->registry(), *w.skill_registry, context);
}

// 11. The skill listing, after the caller's extra text and AGENTS.md.
void wire_skill_listing(Wiring& w) {
  std::string listing = w.skill_registry->to_system_prompt();
  if (listing.empty()) return;
  auto& extra = w.prompt_slots.extra;
  // Moved when it is the whole extra text: a listing runs to kilobytes.
  if (extra)
    extra = fmt::format("{}\n\n{}", *extra, listing);
  else
    extra = std::move(listing);
}

// 12. Memory over the options' store, else over a file memory store on the
//     options' directory, with the default memory settings (no prune task).
//     A file store that cannot be had leaves its reason as the init warning.
void wire_memory(Wiring& w) {
  std::shared_ptr<memory::MemoryStore> store = w.options.memory_store;
  if (!store && w.options.file_memory_dir) {
    auto opened = wait_for_store(memory::FileMemoryStore::open(*w.options.file_memory_dir));
    if (!opened || !*opened) {
      w.init_warning =
          opened ? fmt::format("Failed to create file memory store: {}", opened->error().to_string())
                 : "No async runtime available for file memory store — memory disabled";
      trace::warn("{}", *w.init_warning);
      return;
    }
    store = std::move(**opened);
  }
  if (store) w.memory = memory::AgentMemory::with_config(std::move(store), memory::MemoryConfig{});
}

// A permission policy is installed on the workspace (as given and
// canonical), so that path arguments are matched as workspace-relative paths.
std::shared_ptr<permissions::PermissionChecker> on_workspace(
    std::shared_ptr<permissions::PermissionChecker> checker, const Wiring& w) {
  auto* policy = dynamic_cast<const permissions::PermissionPolicy*>(checker.get());
  if (!policy || !w.workspace.is_absolute()) return checker;
  return std::make_shared<permissions::PermissionPolicy>(policy->with_workspace_roots(w.roots));
}

// The session's checker; a session shaped by an agent definition keeps it
// inside the definition's bounds (options_for_agent), which are the check
// itself when the options bring none.
std::shared_ptr<permissions::PermissionChecker> session_checker(const Wiring& w) {
  const SessionOptions& o = w.options;
  auto checker = o.permission_checker ? on_workspace(o.permission_checker, w) : nullptr;
  if (!o.agent_bounds) return checker;
  auto bounds = w.workspace.is_absolute() ? o.agent_bounds->with_workspace_roots(w.roots) : *o.agent_bounds;
  if (!checker) return std::make_shared<permissions::PermissionPolicy>(std::move(bounds));
  return std::make_shared<subagents::ChildPermissions>(std::move(checker), std::move(bounds), true);
}

// The slots, shared with the last session opened whose slots were the
// same: the sessions of an agent mostly have one prompt text (its skill
// listing among it), which each would otherwise hold twice, in its run
// settings and in its engine. Per process: a child made by fork keeps its
// own, under a lock no thread of the parent can have left held.
struct KeptSlots {
  std::mutex mu;
  std::shared_ptr<const SystemPromptSlots> last;
};
std::shared_ptr<const SystemPromptSlots> shared_slots(SystemPromptSlots slots) {
  static rt::PerProcess<KeptSlots> per_process;
  KeptSlots& kept = per_process.get();
  std::shared_ptr<const SystemPromptSlots> replaced;  // released after the lock
  std::lock_guard lock(kept.mu);
  if (kept.last && *kept.last == slots) return kept.last;
  auto made = std::make_shared<const SystemPromptSlots>(std::move(slots));
  replaced = std::exchange(kept.last, made);
  return made;
}

// 13. The agent's run settings with the options' overrides and collaborators.
void wire_run_settings(Wiring& w) {
  const SessionOptions& o = w.options;
  agent::AgentConfig c = w.agent.config();
  if (o.tool_timeout_ms) c.tool_timeout_ms = o.tool_timeout_ms;
  c.tools = std::move(w.tool_definitions);  // read nowhere after this step
  c.context_providers = o.context_providers;
  c.prompt_slots = shared_slots(std::move(w.prompt_slots));  // read nowhere after this step
  if (o.max_tool_rounds) c.max_tool_rounds = *o.max_tool_rounds;
  c.security_provider = o.security_provider;
  c.permission_checker = session_checker(w);
  // The runs follow the registry; a session shaped by a definition is not
  // offered what its check always refuses.
  c.tool_source = std::make_shared<SessionToolSource>(w.tool_executor->registry(),
                                                      o.agent_bounds ? c.permission_checker : nullptr);
  c.confirmation_manager = o.confirmation_manager;
  c.skill_registry = w.skill_registry;
  c.llm_client = w.llm_client;
  c.memory = w.memory;
  if (o.max_parse_retries) c.max_parse_retries = *o.max_parse_retries;
  if (o.circuit_breaker_threshold) c.circuit_breaker_threshold = *o.circuit_breaker_threshold;
  c.auto_compact_threshold = o.auto_compact_threshold.value_or(0.8f);
  if (o.max_continuation_turns) c.max_continuation_turns = *o.max_continuation_turns;
  c.planning_enabled = o.planning;
  c.goal_tracking = o.goal_tracking;
  c.auto_compact = o.auto_compact;
  if (o.continuation_enabled) c.continuation_enabled = *o.continuation_enabled;
  w.config.emplace(std::move(c));
}

// 14. The Skill tool on a copy of the run settings, over the delegation
//     tools' executor, whose children inherit the session's rights and hooks
//     once they exist (wire_child_rights).
void wire_skill_tool(Wiring& w) {
  w.skill_tool = std::make_shared<SkillTool>(*w.config, w.skill_registry, w.task_executor);
  w.tool_executor->registry()->register_builtin(w.skill_tool);
}

// 15. The session's event broadcast; only senders are kept.
void wire_event_broadcast(Wiring& w) {
  auto [tx, rx] = rt::broadcast<protocol::AgentEvent>(256);
  w.event_tx = std::move(tx);
}

// 16. The lane queue of the options' queue settings, under an id of its
//     own (not the session's), scheduling from the start. Building it
//     blocks this thread, which a runtime worker must not do.
void wire_lane_queue(Wiring& w) {
  if (!w.options.queue_config) return;
  std::string queue_id = ids::uuid_v4();
  if (rt::on_worker_thread()) {
    trace::warn("No async runtime available for queue creation — queue disabled");
    return;
  }
  auto queue = rt::block_on(session_lane_queue::SessionLaneQueue::create(
      std::move(queue_id), *w.options.queue_config, *w.event_tx));
  if (!queue) {
    trace::warn("Failed to create session lane queue: {}", queue.error().to_string());
    return;
  }
  rt::block_on((*queue)->start());
  w.lane_queue = std::move(*queue);
}

// 17. The per-call environment.
void wire_tool_context(Wiring& w) {
  tools::ToolContext ctx = tools::ToolContext::on_resolved(w.workspace).with_agent_event_tx(*w.event_tx);
  if (w.agent.code_config().search) ctx.search_config = w.agent.code_config().search;
  if (w.options.document_parsers) ctx.document_parsers = w.options.document_parsers;
  if (w.options.sandbox_handle) {
    w.tool_executor->registry()->set_sandbox(w.options.sandbox_handle);
    ctx.sandbox = w.options.sandbox_handle;
  } else if (w.options.sandbox_config) {
    trace::warn("sandbox_config is set but no sandbox_handle was provided — bash commands will run locally");
  }
  ctx.processes = {w.agent.code_config().credential_env, std::make_shared<proc::ChildSet>(),
                   std::make_shared<tools::ScratchFolder>()};
  w.tool_executor->registry()->set_processes(ctx.processes);
  ctx.permissions = w.config->permission_checker;  // what the search tools leave out
  w.tool_context = std::move(ctx);
}

// 18. The options' id, else a version-4 UUID.
void wire_session_id(Wiring& w) {
  w.session_id = w.options.session_id ? *w.options.session_id : ids::uuid_v4();
}

// 19. The options' store. The entry points settle it before the wiring
//     (a file store on the configured sessions directory, or one that could
//     not be made at once), because a store that cannot be made fails the
//     opening.
void wire_session_store(Wiring& w) { w.session_store = w.options.session_store; }

// 20. The scheduler of recurring prompts, whose fire channel comes with its
//     first task and whose ticker starts once a prompt was sent and a task
//     scheduled: an idle session holds neither.
void wire_scheduler(Wiring& w) {
  w.cron_scheduler = scheduler::CronScheduler::create_on_demand(ids::system_clock());
}

// 21. The nine built-in commands, then the three scheduling commands on
//     the session's scheduler.
void wire_slash_commands(Wiring& w) {
  w.commands.emplace();
  w.commands->register_command(std::make_shared<scheduler::LoopCommand>(w.cron_scheduler));
  w.commands->register_command(std::make_shared<scheduler::CronListCommand>(w.cron_scheduler));
  w.commands->register_command(std::make_shared<scheduler::CronCancelCommand>(w.cron_scheduler));
}

// 22. The session's own, empty hook engine and the host's executor (the
//     supervisor's), which the runs fire instead when it is set. A
//     supervisor that could not be set up leaves its reason as the session's
//     init warning, beside a memory failure's.
void wire_hooks(Wiring& w) {
  w.hook_engine = std::make_shared<hooks::HookEngine>(w.roots);
  w.hook_executor = w.options.hook_executor;
  if (const auto& why = w.options.supervisor_warning)
    w.init_warning = w.init_warning ? *w.init_warning + "; " + *why : *why;
}

// After 22: the delegated children's share of the session's rights (the
// checker, confirmation, security provider, skill gate and hooks of its
// runs; the sandbox and process scope come with each call's context).
void wire_child_rights(Wiring& w) {
  w.task_executor->inherit(subagents::ParentScope{
      .permission_checker = w.config->permission_checker,
      .confirmation_manager = w.config->confirmation_manager,
      .security_provider = w.config->security_provider,
      .skill_registry = w.config->skill_registry,
      .tool_timeout_ms = w.config->tool_timeout_ms,
      .session_id = w.session_id,
      .max_steps = w.config->max_tool_rounds,
      .host_hooks = w.hook_executor,
      .own_hooks = w.hook_engine,
  });
}

// 23. The model name shown to commands and side questions.
void wire_model_name(Wiring& w) {
  w.model_name = w.options.model.value_or(w.agent.code_config().default_model.value_or("unknown"));
}

// 24. The options' tool-server manager, else the agent's.
void wire_tool_server_manager(Wiring& w) {
  w.mcp_manager = w.options.mcp_manager ? w.options.mcp_manager : w.agent.global_mcp();
}

// 25. The session, with an empty history, no running tool call and nothing spent.
std::shared_ptr<AgentSession> assemble(Wiring& w) {
  return std::make_shared<AgentSession>(SessionParts{
      .session_id = std::move(w.session_id),
      .workspace = std::move(w.workspace),
      .config = std::move(*w.config),
      .tool_context = std::move(*w.tool_context),
      .tool_executor = std::move(w.tool_executor),
      .agent_registry = std::move(w.agent_registry),
      .lane_queue = std::move(w.lane_queue),
      .memory = std::move(w.memory),
      .session_store = std::move(w.session_store),
      .auto_save = w.options.auto_save,
      .hook_engine = std::move(w.hook_engine),
      .hook_executor = std::move(w.hook_executor),
      .init_warning = std::move(w.init_warning),
      .code_config = w.agent.shared_code_config(),
      .transports = w.agent.shared_transports(),
      .model = {std::move(w.llm_client), std::move(w.model_name)},
      .cron_scheduler = std::move(w.cron_scheduler),
      .fired_prompts = std::move(w.fired_prompts),
      .commands = std::move(*w.commands),
      .mcp_manager = std::move(w.mcp_manager),
      .clock = w.options.clock ? w.options.clock : ids::system_clock(),
      .task_executor = w.task_executor,
  });
}

}  // namespace

std::shared_ptr<AgentSession> wire_session(const Agent& agent, std::string workspace,
                                           std::shared_ptr<llm::LlmClient> llm_client,
                                           const SessionOptions& options,
                                           std::vector<std::string> own_servers) {
  Wiring w{.agent = agent,
           .options = options,
           .llm_client = std::move(llm_client),
           .own_servers = std::move(own_servers)};
  wire_workspace(w, std::move(workspace));
  wire_tool_executor(w);
  wire_agent_definitions(w);
  wire_delegation_tools(w);
  wire_tool_server_tools(w);
  wire_tool_definitions(w);
  wire_prompt_slots(w);
  wire_agents_md(w);
  wire_skill_registry(w);
  wire_plugins(w);
  wire_skill_listing(w);
  wire_memory(w);
  wire_run_settings(w);
  wire_skill_tool(w);
  wire_event_broadcast(w);
  wire_lane_queue(w);
  wire_tool_context(w);
  wire_session_id(w);
  wire_session_store(w);
  wire_scheduler(w);
  wire_slash_commands(w);
  wire_hooks(w);
  wire_child_rights(w);
  wire_model_name(w);
  wire_tool_server_manager(w);
  return assemble(w);
}

}  // namespace qavo::api
