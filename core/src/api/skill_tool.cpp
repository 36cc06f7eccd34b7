// The Skill tool in the order schema, arguments, the work, the output.
#include "api/skill_tool.hpp"

#include <utility>

#include <fmt/format.h>

#include "tools/builtin/schema.hpp"

namespace qavo::api {

// ---- schema ----

std::string SkillTool::description() const {
  return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical shape "
         "{\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send the skill name in "
         "the "
         "'skill_name' field. Do not use aliases such as 'name' or 'skillName', and do not wrap the payload "
         "in "
         "'input' or 'arguments'. The skill's allowed-tools are granted during execution and revoked after "
         "completion.";
}

json::Value SkillTool::parameters() const {
  json::Value properties = json::Value::object();
  properties["skill_name"] = tools::builtin::schema_property(
      "string",
      "Required. Canonical skill identifier to invoke. Always provide this exact field name: 'skill_name'.");
  properties["prompt"] = tools::builtin::schema_property(
      "string", "Optional prompt or query to pass to the skill after it is loaded.");
  json::Value examples = json::Value::array();
  examples.push_back({{"skill_name", "code-review"}});
  examples.push_back(
      {{"skill_name", "code-review"}, {"prompt", "Review this patch for correctness and regressions."}});
  return tools::builtin::object_schema(std::move(properties), {"skill_name"}, std::move(examples));
}

// ---- arguments ----

namespace {

std::optional<SkillArgs> read_args(const json::Value& value, int depth) {
  if (value.is_string()) return SkillArgs{value.get<std::string>(), std::nullopt};
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"skill_name", "skillName", "name"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_string()) break;  // the chosen key holds no name: try the wrappers
    SkillArgs out{it->get<std::string>(), std::nullopt};
    auto prompt = value.find("prompt");
    if (prompt == value.end()) prompt = value.find("query");
    if (prompt != value.end() && prompt->is_string()) out.prompt = prompt->get<std::string>();
    return out;
  }
  // Bounded, so that a deeply nested payload cannot exhaust the stack.
  if (depth >= SkillArgs::kMaxUnwrap) return std::nullopt;
  for (const char* wrapper : {"input", "arguments"}) {
    if (auto it = value.find(wrapper); it != value.end()) return read_args(*it, depth + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SkillArgs> SkillArgs::parse_from_value(const json::Value& value) { return read_args(value, 0); }

// ---- the work ----

SkillTool::SkillTool(agent::AgentConfig settings, std::shared_ptr<skills::SkillRegistry> registry,
                     std::shared_ptr<subagents::TaskExecutor> children)
    : settings_(std::move(settings)), registry_(std::move(registry)), children_(std::move(children)) {}

rt::Task<Expected<tools::ToolOutput>> SkillTool::execute(const json::Value& args,
                                                         const tools::ToolContext& ctx) const {
  auto children = children_.lock();
  if (!children) co_return std::unexpected(Error("Skill: the session is closed"));
  auto read = SkillArgs::parse_from_value(args);
  if (!read) co_return std::unexpected(Error("missing field 'skill_name'"));
  auto skill = registry_->get(read->skill_name);
  if (!skill) co_return std::unexpected(Error(fmt::format("Skill '{}' not found", read->skill_name)));

  if (ctx.skill_depth >= kMaxSkillDepth) {
    co_return std::unexpected(Error(
        fmt::format("Skill '{}' not run: skill runs nest at most {} deep", skill->name, kMaxSkillDepth)));
  }
  // Held until the run ends; the wait is cancelled with the calling run.
  auto permit = co_await running_[ctx.skill_depth].acquire();

  std::string prompt = read->prompt ? *read->prompt : fmt::format("Execute the '{}' skill", skill->name);
  // The session's settings, its prompt (guidelines, style, AGENTS.md) with
  // the skill as the role.
  agent::AgentConfig settings = settings_;
  settings.prompt_slots.edit().role = fmt::format("You are executing the '{}' skill.\n\n{}\n\n{}",
                                                  skill->name, skill->description, skill->content);
  // Built before the co_await: g++ 12 frees an aggregate temporary of an
  // awaited call's arguments twice.
  subagents::SkillRun run{.skill = skill, .prompt = std::move(prompt), .settings = std::move(settings)};
  auto running = children->run_skill(std::move(run), ctx);
  auto result = co_await std::move(running);
  // One message: the model is shown a failed call's outermost message only.
  if (!result) co_return std::unexpected(Error(result.error().to_string()));

  // ---- the output ----
  json::Value usage = json::to_value(result->usage);
  co_return tools::ToolOutput::success(std::move(result->text))
      .with_metadata({{"skill_name", skill->name},
                      {"tool_calls", result->tool_calls_count},
                      {"usage", std::move(usage)}});
}

}  // namespace qavo::api
