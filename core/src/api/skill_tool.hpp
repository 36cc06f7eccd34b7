#pragma once
// SkillTool, the tool "Skill": runs one skill of the session's registry as a
// child run whose system prompt is the skill, whose only skill is that one,
// and whose rights are the session's narrowed to the skill's allowed tools
// (skill_permissions.hpp). Nothing is granted to the calling run. The child
// shares the session's model client and tool executor; its events and its
// history are not kept.
#include <memory>
#include <optional>
#include <string>

#include "agent/config.hpp"
#include "hooks/hook_executor.hpp"
#include "llm/client.hpp"
#include "platform/json/value.hpp"
#include "skills/skill_registry.hpp"
#include "tools/executor.hpp"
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
  SkillTool(agent::AgentConfig config, std::shared_ptr<skills::SkillRegistry> registry,
            std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> executor);

  // The hooks of the session's runs, which the child's tool calls fire too:
  // the host's executor while its link holds, else the session's own
  // engine. Set once by the session's wiring, before any call.
  void inherit_hooks(std::shared_ptr<hooks::HookExecutor> host, std::shared_ptr<hooks::HookExecutor> own);

  std::string name() const override { return "Skill"; }
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value& args,
                                                const tools::ToolContext& ctx) const override;

 private:
  agent::AgentConfig config_;  // the template of every child run
  std::shared_ptr<skills::SkillRegistry> registry_;
  std::shared_ptr<llm::LlmClient> llm_client_;
  // Weak: the executor's registry holds this tool, so a strong reference
  // would keep the whole session alive for ever.
  std::weak_ptr<tools::ToolExecutor> executor_;
  std::shared_ptr<hooks::HookExecutor> host_hooks_;
  std::shared_ptr<hooks::HookExecutor> own_hooks_;
};

}  // namespace qavo::api
