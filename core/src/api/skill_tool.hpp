#pragma once
// SkillTool, the tool "Skill": runs one skill of the session's registry as a
// child run on a copy of the session's run settings (its prompt, whose role
// becomes the skill, its memory, context providers, planning, limits and
// switches), with what the session hands its delegated children
// (subagents::TaskExecutor: the rights and hooks, the calling run's model),
// offered the session's tools that the skill's allowed tools name, and whose
// rights are the session's narrowed to the skill's allowed tools
// (subagents::skill_policy, argument patterns included). Nothing is granted
// to the calling run. Its events and its history are not kept.
//
// A skill that names Skill among its allowed tools runs skills itself, so
// nested runs are bounded as the delegation routes are: at most
// kMaxSkillDepth skill runs nest (a call deeper is refused), and at each
// depth at most kParallelLimit run at once, the rest waiting their turn
// (a batch of Skill calls). A run waits only for runs of its own depth,
// which never wait for it, so the waits cannot close a circle.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/value.hpp"
#include "platform/runtime/semaphore.hpp"
#include "skills/skill_registry.hpp"
#include "subagents/task_executor.hpp"
#include "tools/tool.hpp"

namespace qavo::api {

// The arguments of one call.
struct SkillArgs {
  std::string skill_name;
  std::optional<std::string> prompt;

  // A bare string is the name; an object gives the first string of
  // "skill_name", "skillName", "name" and the prompt from "prompt" or
  // "query"; else its "input" or "arguments" is read the same way, at most
  // kMaxUnwrap levels deep. Nothing when no name is found.
  static std::optional<SkillArgs> parse_from_value(const json::Value& value);
  static constexpr int kMaxUnwrap = 8;
};

class SkillTool final : public tools::Tool {
 public:
  static constexpr std::uint32_t kMaxSkillDepth = 3;
  static constexpr std::size_t kParallelLimit = subagents::TaskExecutor::kParallelLimit;

  // `settings`: the session's run settings, each child's template.
  SkillTool(agent::AgentConfig settings, std::shared_ptr<skills::SkillRegistry> registry,
            std::shared_ptr<subagents::TaskExecutor> children);

  std::string name() const override { return "Skill"; }
  std::string description() const override;
  json::Value parameters() const override;
  std::shared_ptr<const llm::ToolDefinition> definition() const override {
    return tools::fixed_definition(*this);
  }
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  agent::AgentConfig settings_;
  std::shared_ptr<skills::SkillRegistry> registry_;
  // The runs in flight at each depth (ToolContext::skill_depth).
  std::array<rt::Semaphore, kMaxSkillDepth> running_{
      rt::Semaphore(kParallelLimit), rt::Semaphore(kParallelLimit), rt::Semaphore(kParallelLimit)};
  // Weak: the session's tool registry holds this tool and the delegation
  // tools that own the executor, so a strong reference here would be a
  // cycle that keeps the session alive for ever.
  std::weak_ptr<subagents::TaskExecutor> children_;
};

}  // namespace qavo::api
