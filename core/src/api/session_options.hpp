#pragma once
// SessionOptions: what a caller gives to shape one session: overrides of the
// agent's run settings and the collaborators the session uses. Every field is
// public; the builders take the record by value and return it, so calls chain:
//   auto opts = SessionOptions{}.with_model("openai/gpt-4o").with_permissive_policy();
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/context_provider.hpp"
#include "document_parser/document_parser_registry.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/hook_executor.hpp"
#include "mcp/manager.hpp"
#include "memory/memory_store.hpp"
#include "permissions/permission_checker.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/ids/clock.hpp"
#include "plugin/plugin.hpp"
#include "prompts/system_prompt_slots.hpp"
#include "security/security_provider.hpp"
#include "session_lane_queue/queue_config.hpp"
#include "skills/skill_registry.hpp"
#include "store/session_store.hpp"
#include "tools/shell_sandbox.hpp"

namespace qavo::api {

struct SessionOptions {
  std::optional<std::string> model;               // "provider/model": a client of the session's own
  std::vector<std::filesystem::path> agent_dirs;  // agent files, after the configured directories
  std::optional<session_lane_queue::SessionQueueConfig> queue_config;
  std::shared_ptr<security::SecurityProvider> security_provider;
  std::vector<std::shared_ptr<ContextProvider>> context_providers;
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager;
  std::shared_ptr<permissions::PermissionChecker> permission_checker;
  // The bounding policy of the agent definition a session is shaped by
  // (options_for_agent): the session's check when the options bring no
  // checker, else that checker decides inside these bounds. Such a session
  // is not offered the tools these bounds always refuse.
  std::optional<permissions::PermissionPolicy> agent_bounds;
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // added to the agent's skills
  std::vector<std::string> skill_dirs;                    // loaded when the session is built, in order
  std::shared_ptr<memory::MemoryStore> memory_store;
  // Tool servers of the session's own. Opening the session merges them into
  // the agent's shared manager when the agent has one.
  std::shared_ptr<mcp::McpManager> mcp_manager;
  std::optional<std::string> file_memory_dir;  // a file memory store there, unless memory_store is set
  std::shared_ptr<store::SessionStore> session_store;
  // A file session store on this directory that with_file_session_store
  // could not make at once (on a runtime worker, which must not wait, or
  // because the directory could not be created): opening the session makes
  // it, and fails when it still cannot. Never set together with session_store.
  std::optional<std::string> file_session_store_dir;
  std::optional<std::string> session_id;  // absent: a new version-4 UUID
  // The workspace a resumed session must have been saved on: resume
  // refuses a record whose workspace resolves to another directory.
  std::optional<std::string> workspace;
  std::optional<tools::SandboxConfig> sandbox_config;  // only warned about without a handle
  std::shared_ptr<tools::ShellSandbox> sandbox_handle;
  std::optional<SystemPromptSlots> prompt_slots;  // replaces the agent's slots
  // Persona and instruction skills in force from the session's start, laid
  // over the slots in this order: a persona's content becomes the role (the
  // last persona wins), an instruction's is added after the extra text.
  std::vector<std::shared_ptr<const skills::Skill>> prompt_skills;
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  // Why the host's supervisor could not be set up; the session carries it as
  // its init warning and runs unsupervised.
  std::optional<std::string> supervisor_warning;
  std::shared_ptr<document_parser::DocumentParserRegistry> document_parsers;
  std::vector<std::shared_ptr<const plugin::Plugin>> plugins;  // mounted in this order
  // The clock of the session's record of running tool calls (what a side
  // question reports as running_for); absent: the system clock.
  std::shared_ptr<const ids::Clock> clock;

  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint64_t> thinking_budget;  // applied only with `model`
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<float> auto_compact_threshold;  // absent: 0.8
  std::optional<std::uint32_t> max_continuation_turns;
  std::optional<float> temperature;  // applied only with `model`
  bool planning = false;
  bool goal_tracking = false;
  bool auto_save = false;
  bool auto_compact = false;
  std::optional<bool> continuation_enabled;

  SessionOptions with_model(std::string provider_model) &&;
  SessionOptions with_session_id(std::string id) &&;
  SessionOptions with_prompt_slots(SystemPromptSlots slots) &&;
  SessionOptions with_queue_config(session_lane_queue::SessionQueueConfig config) &&;
  SessionOptions with_agent_dir(std::filesystem::path dir) &&;
  SessionOptions with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) &&;
  SessionOptions with_session_store(std::shared_ptr<store::SessionStore> store) &&;
  // A file session store on `dir`, replacing an earlier store: created now
  // (blocking the calling thread), or, on a runtime worker or when the
  // directory cannot be created (logged), left in file_session_store_dir
  // for the opening to make.
  SessionOptions with_file_session_store(std::string dir) &&;
  // A new registry of the built-in skills, replacing an earlier registry.
  SessionOptions with_builtin_skills() &&;
  SessionOptions with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) &&;
  // The skills under `dir` loaded now into the options' registry (a new,
  // empty one when there is none); a directory that fails to load is logged
  // and adds nothing.
  SessionOptions with_skills_from_dir(const std::string& dir) &&;
  // A permission policy that allows every tool call.
  SessionOptions with_permissive_policy() &&;
  SessionOptions with_permission_checker(std::shared_ptr<permissions::PermissionChecker> checker) &&;
  // A new default security provider (both switches on, no custom patterns),
  // replacing an earlier provider.
  SessionOptions with_default_security() &&;
  // Appends the plugin, shared; the same plugin twice is mounted twice.
  template <class P>
  SessionOptions with_plugin(P plugin) && {
    plugins.push_back(std::make_shared<const P>(std::move(plugin)));
    return std::move(*this);
  }
  // Clamped to [0, 1]; a NaN is kept as it is. `auto_compact` is not changed.
  SessionOptions with_auto_compact_threshold(float threshold) &&;
};

}  // namespace qavo::api
