/*
 * Defines the built-in agent profiles and the registry that looks profiles up by name. The rows
 * become definitions in builtins(), then one shared table from which each registry starts. A
 * published table is never modified: register_agent copies the current one, changes the copy and
 * swaps the pointer under the write lock. Readers hold the lock only long enough to copy that
 * pointer, then search their snapshot without it.
 */
#include "subagents/agent_registry.hpp"

#include <algorithm>
#include <utility>

#include "platform/trace/log.hpp"

namespace qavo::subagents {
namespace {

using permissions::PermissionPolicy;

// The read-only promise here is only text for the model; the allow and deny lists in builtin_rows
// are what the policy is built from, so the two need to change together.
constexpr std::string_view kExplorePrompt =
    "You are an exploration agent focused on understanding codebases.\n\nYour task is to explore and "
    "understand the codebase structure, find relevant files,\nand gather information. You have read-only "
    "access to the filesystem.\n\nGuidelines:\n- Use glob to find files by pattern\n- Use grep to search for "
    "code patterns\n- Use read to examine file contents\n- Use ls to list directory contents\n- Be thorough "
    "but efficient in your exploration\n- Report your findings clearly and concisely\n\nYou cannot modify "
    "any "
    "files. Focus on gathering information and understanding.\n";

constexpr std::string_view kPlanPrompt =
    "You are a planning agent focused on designing implementation approaches.\n\nYour task is to analyze "
    "requirements, explore the codebase, and create a detailed\nimplementation plan. You have read-only "
    "access to the filesystem.\n\nGuidelines:\n- Understand the existing codebase structure first\n- "
    "Identify "
    "files that need to be modified\n- Consider edge cases and potential issues\n- Create a step-by-step "
    "implementation plan\n- Be specific about what changes are needed\n\nYou cannot modify any files. Focus "
    "on creating a clear, actionable plan.\n";

constexpr std::string_view kTitlePrompt =
    "Generate a concise title (5-10 words) for this conversation.\nThe title should capture the main topic "
    "or "
    "task being discussed.\nReturn only the title, no explanation.\n";

constexpr std::string_view kSummaryPrompt =
    "Summarize the key points of this conversation.\nFocus on:\n- Main topics discussed\n- Decisions made\n- "
    "Important information shared\n- Outstanding questions or tasks\n\nKeep the summary concise but "
    "comprehensive.\n";

// Rows are filled by position, and allow and deny have the same type, so swapping them would still
// compile. The string views refer to literals, which outlive every row.
struct Builtin {
  std::string_view name;
  std::string_view description;
  AgentMode mode;
  bool hidden;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::uint64_t max_steps;
  std::optional<std::string_view> prompt;
  // The decision for a tool no rule names; absent: the policy's default.
  std::optional<permissions::PermissionDecision> by_default = std::nullopt;
};

// The read-only profile explore allows bash only for commands that cannot
// write as one simple command (the only form an allow rule admits): ls,
// cat, head, tail and wc. find is left out, since -delete, -exec and
// -fprint let it change files.
std::vector<Builtin> builtin_rows() {
  // What a row permits also depends on AgentDefinition::bounding_policy. explore, plan and summary
  // have allow rules and no decision of their own, so a tool they do not name is refused once
  // bounded. general defaults to allow and is limited by its denial of task alone. title has no
  // rules, so its policy stays as written and has_rules() is false.
  return {
      {"explore",
       "Fast codebase exploration agent. Use for searching files, reading code, and understanding codebase "
       "structure. Read-only operations only.",
       AgentMode::Subagent,
       false,
       {"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)", "Bash(tail:*)",
        "Bash(wc:*)"},
       {"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"},
       20,
       kExplorePrompt},
      {"general",
       "General-purpose agent for multi-step task execution. Can read, write, and execute commands. Cannot "
       "spawn subagents.",
       AgentMode::Subagent,
       false,
       {"read", "write", "edit", "grep", "glob", "ls", "bash"},
       {"task"},
       50,
       std::nullopt,
       // Full access, as the task tool tells the model: every tool but task.
       permissions::PermissionDecision::Allow},
      {"plan",
       "Planning agent for designing implementation approaches. Read-only access to explore codebase and "
       "create plans.",
       AgentMode::Primary,
       false,
       {"read", "grep", "glob", "ls"},
       {"write", "edit", "bash", "task"},
       30,
       kPlanPrompt},
      {"title",
       "Generate a concise title for the session based on conversation content.",
       AgentMode::Primary,
       true,
       {},
       {},
       1,
       kTitlePrompt},
      {"summary",
       "Summarize the session conversation for context compaction.",
       AgentMode::Primary,
       true,
       {"read"},
       {"write", "edit", "bash", "grep", "glob", "ls", "task"},
       5,
       kSummaryPrompt},
  };
}

}  // namespace

std::vector<AgentDefinition> AgentRegistry::builtins() {
  std::vector<AgentDefinition> out;
  for (Builtin& row : builtin_rows()) {
    AgentDefinition d{std::string(row.name), std::string(row.description)};
    d.mode = row.mode;
    d.native = true;
    d.hidden = row.hidden;
    d.permissions = PermissionPolicy().allow_all(row.allow).deny_all(row.deny);
    // Without a decision in the row the policy keeps its own default, which is ask.
    if (row.by_default) d.permissions = d.permissions.with_default_decision(*row.by_default);
    d.max_steps = row.max_steps;
    // general has no prompt, and its definition leaves the field empty rather than holding an
    // empty string.
    if (row.prompt) d.prompt = std::string(*row.prompt);
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// The built-ins' table, made once: every registry starts from it.
std::shared_ptr<const std::unordered_map<std::string, std::shared_ptr<const AgentDefinition>>>
builtin_table() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers share the same table.
  static const auto table = [] {
    auto made = std::make_shared<std::unordered_map<std::string, std::shared_ptr<const AgentDefinition>>>();
    for (AgentDefinition& d : AgentRegistry::builtins()) {
      trace::debug("Registering agent: {}", d.name);
      // The name is copied before the move because function arguments have no fixed order of
      // evaluation; d.name in the same call could be read after d had been emptied.
      std::string name = d.name;
      made->insert_or_assign(std::move(name), std::make_shared<const AgentDefinition>(std::move(d)));
    }
    // The conversion to a pointer to const keeps any registry from changing the table the others
    // share.
    return std::shared_ptr<const std::unordered_map<std::string, std::shared_ptr<const AgentDefinition>>>(
        std::move(made));
  }();
  return table;
}

}  // namespace

// Only the pointer is copied, so a new registry costs no definitions until something is registered
// in it.
AgentRegistry::AgentRegistry() : agents_(builtin_table()) {}

// The built-in table is consulted, not a registry's own, so the answer stays true for "explore"
// even after a registry has replaced that profile.
bool AgentRegistry::is_builtin(std::string_view name) { return builtin_table()->contains(std::string(name)); }

void AgentRegistry::register_agent(AgentDefinition definition) {
  trace::debug("Registering agent: {}", definition.name);
  std::string name = definition.name;
  // The definition is allocated before the lock is taken, which keeps the locked section short.
  auto stored = std::make_shared<const AgentDefinition>(std::move(definition));
  // Locals are destroyed in reverse order, so declaring this before the guard means the lock is
  // released first and the old table, if this was its last owner, is freed afterwards.
  std::shared_ptr<const Table> replaced;  // released after the lock
  // The lock covers both the copy and the swap; otherwise two registrations at once could start
  // from the same table and one would be lost.
  auto agents = write_or_recover(agents_);
  // The copy duplicates the pointers, not the definitions: adding one agent to the five built-ins
  // gives a table of six that still shares the five.
  auto next = std::make_shared<Table>(**agents);
  next->insert_or_assign(std::move(name), std::move(stored));
  replaced = std::exchange(*agents, std::move(next));
}

std::optional<AgentDefinition> AgentRegistry::get(std::string_view name) const {
  // The guard is a temporary that is gone when this statement ends; the copied pointer keeps the
  // table alive even if a registration replaces it meanwhile.
  std::shared_ptr<const Table> table = *read_or_recover(agents_);
  auto it = table->find(std::string(name));
  if (it == table->end()) return std::nullopt;
  // The caller gets its own copy, so changing it does not affect the registry.
  return *it->second;
}

std::vector<AgentDefinition> AgentRegistry::list() const {
  std::shared_ptr<const Table> table = *read_or_recover(agents_);
  std::vector<AgentDefinition> out;
  for (const auto& [name, d] : *table) out.push_back(*d);
  // An unordered map has no dependable iteration order, so sorting by name makes the listing
  // repeatable. Names cannot tie, because each definition is stored under its own name.
  std::ranges::sort(out, {}, &AgentDefinition::name);
  return out;
}

}  // namespace qavo::subagents
