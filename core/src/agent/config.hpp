#pragma once
// AgentConfig: the run settings of one agent loop. A plain record without
// behaviour beyond its defaults and copying: a copy shares the collaborators
// and the context providers and copies everything else deeply, so changing
// a copy never affects the record it came from. Owned by one loop and read
// without locks; the shared collaborators are used by many runs at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/tool_source.hpp"
#include "context/context_provider.hpp"
#include "hitl/confirmation_manager.hpp"
#include "hooks/hook_executor.hpp"
#include "llm/client.hpp"
#include "llm/types.hpp"
#include "memory/agent_memory_fwd.hpp"
#include "permissions/permission_checker.hpp"
#include "prompts/system_prompt_slots.hpp"
#include "security/security_provider.hpp"
#include "skills/skill_registry.hpp"
#include "tool_index/tool_index.hpp"

namespace qavo::agent {

// An immutable value held by pointer and shared with every copy of its
// holder. edit() gives this holder a value of its own first (copy on write)
// whenever another may hold the value, so no other holder sees the change.
template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() = default;
  explicit CopyOnWrite(T value) : value_(std::make_shared<T>(std::move(value))), owned_(true) {}
  explicit CopyOnWrite(std::shared_ptr<const T> shared) : value_(std::move(shared)) {}

  // The value, or an empty one when never set.
  const T& get() const { return value_ ? *value_ : none(); }
  // The value itself, shared (null when never set).
  const std::shared_ptr<const T>& shared() const { return value_; }
  // This holder's own value to change, copied first when another may hold it.
  T& edit() {
    if (!value_ || !owned_ || value_.use_count() > 1) {
      value_ = std::make_shared<T>(get());
      owned_ = true;
    }
    return const_cast<T&>(*value_);  // made here as a mutable T, held by this holder alone
  }

 private:
  static const T& none() {
    static const T empty;
    return empty;
  }

  std::shared_ptr<const T> value_;
  bool owned_ = false;  // value_ was made here as a mutable T
};

// The catalogue of tool definitions offered to the model: an immutable list
// held by pointer, shared with the registry it came from and with every
// copy of the settings. Changing a copy's list gives that copy a list of its
// own first (copy on write), so no other holder sees the change.
class ToolList {
 public:
  using List = std::vector<llm::ToolDefinition>;

  ToolList() = default;
  ToolList(List list) : list_(std::move(list)) {}                             // NOLINT: a built list
  ToolList(std::shared_ptr<const List> shared) : list_(std::move(shared)) {}  // NOLINT: a shared one

  const List& list() const { return list_.get(); }
  operator const List&() const { return list(); }  // NOLINT: lent where a list is read
  // The list itself, shared (null when empty and never set).
  const std::shared_ptr<const List>& shared() const { return list_.shared(); }

  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }
  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const llm::ToolDefinition& operator[](std::size_t i) const { return list()[i]; }
  llm::ToolDefinition& operator[](std::size_t i) { return list_.edit()[i]; }
  void push_back(llm::ToolDefinition definition) { list_.edit().push_back(std::move(definition)); }

  // The same list, or lists of equal definitions.
  friend bool operator==(const ToolList& a, const ToolList& b) {
    return a.shared() == b.shared() || a.list() == b.list();
  }

 private:
  CopyOnWrite<List> list_;
};

// The prompt slots of the run settings: immutable slots held by pointer,
// shared with every copy of the settings (a session's and each engine's)
// and with other sessions whose slots are equal. Changing a copy's slots
// gives that copy slots of its own first (copy on write), so no other
// holder sees the change.
class SharedPromptSlots {
 public:
  SharedPromptSlots() = default;
  SharedPromptSlots(SystemPromptSlots slots) : slots_(std::move(slots)) {}  // NOLINT: built slots
  SharedPromptSlots(std::shared_ptr<const SystemPromptSlots> shared)        // NOLINT: shared ones
      : slots_(std::move(shared)) {}

  const SystemPromptSlots& get() const { return slots_.get(); }
  operator const SystemPromptSlots&() const { return get(); }  // NOLINT: lent where slots are read
  const SystemPromptSlots* operator->() const { return &get(); }
  // The slots themselves, shared (null when never set).
  const std::shared_ptr<const SystemPromptSlots>& shared() const { return slots_.shared(); }
  // This holder's own slots to change, copied first when another may hold them.
  SystemPromptSlots& edit() { return slots_.edit(); }

  friend bool operator==(const SharedPromptSlots& a, const SharedPromptSlots& b) {
    return a.shared() == b.shared() || a.get() == b.get();
  }
  friend bool operator==(const SharedPromptSlots& a, const SystemPromptSlots& b) { return a.get() == b; }

 private:
  CopyOnWrite<SystemPromptSlots> slots_;
};

struct AgentConfig {
  // The defaults, with a new built-in skill registry of its own.
  AgentConfig();
  // Releases the owned resources in their declaration order.
  ~AgentConfig();
  AgentConfig(const AgentConfig&) = default;
  AgentConfig(AgentConfig&&) noexcept = default;
  AgentConfig& operator=(const AgentConfig&) = default;
  AgentConfig& operator=(AgentConfig&&) noexcept = default;

  // Owned resources. An absent collaborator means its feature is not used.
  SharedPromptSlots prompt_slots;                                 // the parts of each run's system prompt
  ToolList tools;                                                 // the catalogue offered to the model
  std::shared_ptr<security::SecurityProvider> security_provider;  // records prompts, redacts outputs
  std::shared_ptr<permissions::PermissionChecker> permission_checker;  // asked for each tool call
  std::shared_ptr<hitl::ConfirmationManager> confirmation_manager;     // asked when a call needs a human
  std::vector<std::shared_ptr<ContextProvider>> context_providers;     // queried for every run
  std::shared_ptr<hooks::HookExecutor> hook_engine;                    // fired at a run's lifecycle points
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // the skills whose tool lists gate calls
  std::shared_ptr<llm::LlmClient> llm_client;             // the session's model client; not read by the loop
  std::shared_ptr<memory::AgentMemory> memory;            // recalled before a run, told its outcomes after
  std::optional<ToolIndex> tool_index;  // narrows the tools offered to those relevant to the request
  // Set: every model call offers the source's list of the moment in place
  // of `tools` (a session's runs follow its registry).
  std::shared_ptr<const ToolSource> tool_source;
  // A delegated child's run: the session that delegated it, whose hooks
  // see the child's events as their own session's.
  std::optional<std::string> parent_session_id;

  // Limits, thresholds and switches.
  std::optional<std::uint64_t> tool_timeout_ms;     // per direct tool call; absent: no limit
  std::uint64_t max_tool_rounds = 50;               // most model turns per run
  std::uint64_t max_context_tokens = 200000;        // context window for compaction; 0: no check
  std::uint32_t max_parse_retries = 2;              // replies with unparseable arguments tolerated in a row
  std::uint32_t circuit_breaker_threshold = 3;      // attempts at one turn's model call; 0 counts as 1
  std::uint32_t duplicate_tool_call_threshold = 3;  // identical calls in a row that still run
  float auto_compact_threshold = 0.8f;              // context fill at which compaction runs
  std::uint32_t max_continuation_turns = 3;         // continuation messages per run
  bool planning_enabled = false;                    // plan the task as steps and run the plan
  bool goal_tracking = false;                       // with planning: extract a goal and check it
  bool auto_compact = false;                        // compact the history when the context fills
  bool continuation_enabled = true;                 // nudge a reply that looks unfinished
};

}  // namespace qavo::agent
