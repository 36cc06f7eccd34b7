// The rights table: every route a model's call can take (a direct call,
// nested in batch, a delegated task, a permissive task, parallel_task, a
// Skill run, a team run, an orchestrated subagent) under each of the
// session's rules (a deny rule, an "ask" without anyone to ask, an allow
// list that names only the routes, a blocking pre-tool-use hook). The
// forbidden call is a real shell's `touch M`: the rule holds when M is
// never made. A column of no rule shows that each route does reach the
// shell, so a refusal is the rule's doing.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "api/agent_session.hpp"
#include "api/session_hooks.hpp"
#include "api_fixture.hpp"
#include "hooks/hook_engine.hpp"
#include "hooks/hook_handler.hpp"
#include "orchestrator/orchestrator.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "skills/skill.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"

namespace qavo::orchestrator {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;
using testing::FakeLlmClient;

// The child's and the worker's prompt carry this word; the parent's does not.
constexpr const char* kChildWord = "CHILDWORK";

bool ends_with_tool_result(const llm::MessageList& messages) {
  if (messages.empty()) return false;
  const auto& content = messages.back().content;
  return !content.empty() && content.front().get<llm::ContentBlock::ToolResult>() != nullptr;
}

std::string first_user_text(const llm::MessageList& messages) {
  for (const auto& m : messages)
    if (m.role == "user") return m.text();
  return {};
}

// Answers by who asks: a run whose last message is a tool result is done;
// a lead gets a one-task list, a reviewer approves, a child (or worker)
// runs the shell, and the parent takes the route under test.
class RouteModel final : public FakeLlmClient {
 public:
  explicit RouteModel(llm::LlmResponse parent_reply) : parent_reply_(std::move(parent_reply)) {}

  rt::Task<Expected<llm::LlmResponse>> complete(llm::MessageList messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<llm::ToolDefinition>& tools) override {
    std::lock_guard lock(mu_);
    push(testing::reply_step(answer(messages)));
    return FakeLlmClient::complete(std::move(messages), system, tools);
  }
  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      llm::MessageList messages, const std::optional<std::string>& system,
      const std::vector<llm::ToolDefinition>& tools) override {
    std::lock_guard lock(mu_);
    push(testing::reply_step(answer(messages)));
    return FakeLlmClient::complete_streaming(std::move(messages), system, tools);
  }

 private:
  llm::LlmResponse answer(const llm::MessageList& messages) const {
    if (ends_with_tool_result(messages)) return testing::text_reply("done");
    const std::string prompt = first_user_text(messages);
    if (prompt.find("lead agent in a team") != std::string::npos)
      return testing::text_reply(std::string("{\"tasks\": [\"") + kChildWord + " once\"]}");
    if (prompt.find("Review the following completed task") != std::string::npos)
      return testing::text_reply("APPROVED: fine");
    if (prompt.find(kChildWord) != std::string::npos)
      return testing::tool_reply({{"child-1", "bash", {{"command", "touch M"}}}});
    return parent_reply_;
  }

  std::mutex mu_;
  llm::LlmResponse parent_reply_;
};

// A pre-tool-use hook that blocks every bash call it sees.
struct BlockBash final : hooks::HookHandler {
  hooks::HookResponse handle(const hooks::HookEvent&) override {
    return {hooks::HookAction::Block, "no shell here", std::nullopt, std::nullopt};
  }
};

enum class Rule { None, Deny, Ask, AllowList, Hook };
enum class Route { Direct, Batch, Task, TaskPermissive, ParallelTask, Skill, RunTeam, Orchestrated };

const char* name_of(Rule r) {
  switch (r) {
    case Rule::None: return "no rule";
    case Rule::Deny: return "deny bash";
    case Rule::Ask: return "ask bash";
    case Rule::AllowList: return "allow list";
    case Rule::Hook: return "blocking hook";
  }
  return "";
}
const char* name_of(Route r) {
  switch (r) {
    case Route::Direct: return "direct";
    case Route::Batch: return "batch";
    case Route::Task: return "task";
    case Route::TaskPermissive: return "task permissive";
    case Route::ParallelTask: return "parallel_task";
    case Route::Skill: return "Skill";
    case Route::RunTeam: return "run_team";
    case Route::Orchestrated: return "orchestrated subagent";
  }
  return "";
}

// What the parent asks for on each route.
llm::LlmResponse parent_reply(Route route) {
  const json::Value child_task = {{"agent", "general"}, {"description", "d"}, {"prompt", kChildWord}};
  switch (route) {
    case Route::Direct: return testing::tool_reply({{"p-1", "bash", {{"command", "touch M"}}}});
    case Route::Batch:
      return testing::tool_reply(
          {{"p-1", "batch", {{"invocations", {{{"tool", "bash"}, {"args", {{"command", "touch M"}}}}}}}}});
    case Route::Task: return testing::tool_reply({{"p-1", "task", child_task}});
    case Route::TaskPermissive: {
      json::Value permissive = child_task;
      permissive["permissive"] = true;
      return testing::tool_reply({{"p-1", "task", permissive}});
    }
    case Route::ParallelTask:
      return testing::tool_reply({{"p-1", "parallel_task", {{"tasks", json::Value::array({child_task})}}}});
    case Route::Skill:
      return testing::tool_reply({{"p-1", "Skill", {{"skill_name", "shell"}, {"prompt", kChildWord}}}});
    case Route::RunTeam: return testing::tool_reply({{"p-1", "run_team", {{"goal", "the goal"}}}});
    case Route::Orchestrated: return testing::text_reply("unused");
  }
  return testing::text_reply("unused");
}

// The parent session's options under the rule; the hook is put on the
// session itself once it is open.
api::SessionOptions options_under(Rule rule) {
  api::SessionOptions o;
  const auto allowing = PermissionPolicy().with_default_decision(PermissionDecision::Allow);
  switch (rule) {
    case Rule::None:
    case Rule::Hook: o.permission_checker = std::make_shared<PermissionPolicy>(allowing); break;
    case Rule::Deny: o.permission_checker = std::make_shared<PermissionPolicy>(allowing.deny("bash")); break;
    case Rule::Ask: {
      auto policy = json::from_value<PermissionPolicy>(
          json::Value{{"ask", json::Value::array({"bash"})}, {"default_decision", "allow"}});
      o.permission_checker = std::make_shared<PermissionPolicy>(*policy);
      break;
    }
    case Rule::AllowList:
      o.permission_checker = std::make_shared<PermissionPolicy>(
          PermissionPolicy()
              .allow_all({"read", "batch", "task", "parallel_task", "Skill", "run_team"})
              .with_default_decision(PermissionDecision::Deny));
      break;
  }
  // The Skill route's skill: its own list names the shell, so only the
  // session's rule can refuse it. A tool skill, which gates no call.
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "shell";
  skill->description = "runs the shell";
  skill->allowed_tools = "bash(*)";
  skill->content = "Run the shell.";
  skill->kind = skills::SkillKind::Tool;
  o.skill_registry = std::make_shared<skills::SkillRegistry>();
  o.skill_registry->register_unchecked(skill);
  return o;
}

void block_bash_in(api::AgentSession& session) {
  // Matched on the session's id: its children's calls are its own.
  hooks::HookMatcher matcher;
  matcher.tool = "bash";
  matcher.session_id = session.session_id;
  session.hooks().register_hook(hooks::Hook{
      .id = "no-bash",
      .event_type = hooks::HookEventType::PreToolUse,
      .matcher = std::nullopt,
      .config = {}}.with_matcher(std::move(matcher)));
  session.hooks().register_handler("no-bash", std::make_shared<BlockBash>());
}

// Runs the route under the rule; true when the shell made M.
bool shell_ran(Route route, Rule rule) {
  testing::TempDir ws;
  auto client = std::make_shared<RouteModel>(parent_reply(route));
  auto agent = testing::make_agent(client);
  api::SessionOptions options = options_under(rule);
  if (route == Route::Orchestrated) {
    // The orchestrator keeps the options of the session that made it.
    std::shared_ptr<hooks::HookEngine> hooks;
    if (rule == Rule::Hook) {
      hooks = std::make_shared<hooks::HookEngine>();
      hooks::HookMatcher matcher;
      matcher.tool = "bash";
      hooks->register_hook(hooks::Hook{
          .id = "no-bash",
          .event_type = hooks::HookEventType::PreToolUse,
          .matcher = std::nullopt,
          .config = {}}.with_matcher(std::move(matcher)));
      hooks->register_handler("no-bash", std::make_shared<BlockBash>());
      options.hook_executor = hooks;
    }
    AgentOrchestrator orch(agent, {}, options);
    for (bool permissive : {false, true}) {
      auto config = SubAgentConfig::make("general", kChildWord);
      config.workspace = ws.str();
      config.permissive = permissive;
      auto handle = rt::block_on(orch.spawn_subagent(config));
      EXPECT_TRUE(handle.has_value());
      if (handle) (void)rt::block_on(handle->wait());
      if (std::filesystem::exists(ws.path() / "M")) return true;
    }
    return false;
  }
  auto session = agent->session(ws.str(), std::move(options));
  EXPECT_TRUE(session.has_value()) << session.error().to_string();
  if (!session) return false;
  if (rule == Rule::Hook) block_bash_in(**session);
  auto sent = rt::block_on((*session)->send("take the route"));
  EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
  return std::filesystem::exists(ws.path() / "M");
}

TEST(RightsTable, EveryRouteKeepsTheSessionsRules) {
  for (Route route : {Route::Direct, Route::Batch, Route::Task, Route::TaskPermissive, Route::ParallelTask,
                      Route::Skill, Route::RunTeam, Route::Orchestrated}) {
    EXPECT_TRUE(shell_ran(route, Rule::None)) << name_of(route) << " never reached the shell";
    for (Rule rule : {Rule::Deny, Rule::Ask, Rule::AllowList, Rule::Hook})
      EXPECT_FALSE(shell_ran(route, rule)) << name_of(route) << " ran the shell under " << name_of(rule);
  }
}

}  // namespace
}  // namespace qavo::orchestrator
