// The Skill tool: its argument shapes, the rights of the child it runs (the
// session's narrowed by the skill, never widened), the child's prompt and
// single skill, and its output.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "api/agent.hpp"
#include "api/skill_tool.hpp"
#include "api_fixture.hpp"
#include "context/context_provider.hpp"
#include "memory/file_memory_store.hpp"
#include "memory/memory_item.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "subagents/child_permissions.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {
using permissions::PermissionDecision;
using permissions::PermissionPolicy;

// Feeds the argument parser the different shapes a call may arrive in. Where two keys could supply
// the same value, the table also fixes which one wins.
TEST(SkillArgsTest, AcceptedShapes) {
  struct Case {
    const char* what;
    json::Value args;
    // An empty name means that parsing must fail. The expected prompt is compared only for rows
    // that parse.
    std::optional<std::string> name;
    std::optional<std::string> prompt;
  };
  json::Value deep = {{"skill_name", "deep"}};
  // Adds one wrapper per pass. If the limit were 2, the result would be {"input": {"input":
  // {"skill_name": "deep"}}}, which must still parse; too_deep adds one layer more and must be
  // refused.
  for (int i = 0; i < api::SkillArgs::kMaxUnwrap; ++i) deep = {{"input", deep}};
  json::Value too_deep = {{"arguments", deep}};
  // Two rows differ in how they treat a value of the wrong type. A prompt that is not a string is
  // dropped and the call stands, while a name that is not a string counts as absent, so the parser
  // goes on to the wrapper, and {"skill_name": 5, "input": "x"} gives "x".
  const std::vector<Case> cases{
      {"a bare string", "code-review", "code-review", std::nullopt},
      {"canonical", {{"skill_name", "a"}, {"prompt", "p"}}, "a", "p"},
      {"aliases", {{"name", "a"}, {"query", "q"}}, "a", "q"},
      {"camel case before name", {{"skillName", "b"}, {"name", "c"}}, "b", std::nullopt},
      {"prompt before query", {{"skill_name", "a"}, {"prompt", "p"}, {"query", "q"}}, "a", "p"},
      {"a prompt that is no string", {{"skill_name", "a"}, {"prompt", 3}}, "a", std::nullopt},
      {"wrapped twice", {{"input", {{"arguments", {{"skill_name", "w"}}}}}}, "w", std::nullopt},
      {"a number as the name, then the wrapper", {{"skill_name", 5}, {"input", "x"}}, "x", std::nullopt},
      {"a number as the name alone", {{"skill_name", 5}}, std::nullopt, std::nullopt},
      {"nested as deep as allowed", deep, "deep", std::nullopt},
      {"nested deeper", too_deep, std::nullopt, std::nullopt},
      {"an array", json::Value::array({"a"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = api::SkillArgs::parse_from_value(c.args);
    // Compares success with expectation in both directions, so a shape that should be refused but
    // parses fails here. After this a missing result is a correct refusal, and the row is done.
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (!got) continue;
    EXPECT_EQ(got->skill_name, *c.name);
    EXPECT_EQ(got->prompt, c.prompt);
  }
}

// The session's decision for a call × whether the skill allows it.
TEST(SkillChildPermissionsTest, TheSessionsRightsNarrowedNeverWidened) {
  skills::Skill skill;
  // Has no entry for glob or edit, and limits bash to git commands. These gaps are what the table
  // below tests against the session's broader rights.
  skill.allowed_tools = "read(*), bash(git *), write(*)";
  const auto skill_policy = subagents::skill_policy(skill);
  // A skill's child: the session's check narrowed by the skill, never permissive.
  auto narrowed_by = [](std::shared_ptr<permissions::PermissionChecker> session, PermissionPolicy skill) {
    return subagents::ChildPermissions(std::move(session), std::move(skill), false);
  };
  // Gives three kinds of answer: write is denied, three tools are allowed, and anything else falls
  // to Ask. Combined with the skill's policy, the stricter side has to win.
  auto session = std::make_shared<PermissionPolicy>(PermissionPolicy()
                                                        .deny("write")
                                                        .allow_all({"read", "bash", "glob"})
                                                        .with_default_decision(PermissionDecision::Ask));
  struct Case {
    std::string_view tool;
    json::Value args;
    PermissionDecision want;
  };
  // The edit row is the subtle one: the session would ask, but the skill does not name the tool,
  // so the answer is Deny and the user is not troubled with a question. The two bash rows show
  // that the call's arguments count, not just the tool's name.
  const std::vector<Case> cases{
      {"read", json::Value::object(), PermissionDecision::Allow},        // both allow
      {"write", json::Value::object(), PermissionDecision::Deny},        // the session denies
      {"glob", json::Value::object(), PermissionDecision::Deny},         // the skill does not allow
      {"edit", json::Value::object(), PermissionDecision::Deny},         // session asks, skill denies
      {"bash", {{"command", "git status"}}, PermissionDecision::Allow},  // inside the skill's pattern
      {"bash", {{"command", "rm -rf /"}}, PermissionDecision::Deny},     // outside it
  };
  const auto narrowed = narrowed_by(session, skill_policy);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(narrowed.check(c.tool, c.args), c.want);
  }
  // An "ask" of the session still asks for a tool the skill allows.
  skills::Skill edits;
  edits.allowed_tools = "edit(*)";
  EXPECT_EQ(narrowed_by(session, subagents::skill_policy(edits)).check("edit", {}), PermissionDecision::Ask);
  // Without a checker the session asks every call; so does its skill's child.
  EXPECT_EQ(narrowed_by(nullptr, skill_policy).check("read", {}), PermissionDecision::Ask);
  // A skill without allowed tools lets nothing run.
  EXPECT_EQ(narrowed_by(session, subagents::skill_policy(skills::Skill{})).check("read", {}),
            PermissionDecision::Deny);
}

// The tests script the child run in advance: replies are queued on the fake client, the session's
// Skill tool is called, and the requests the client recorded are then read back. Replies are used
// up in the order they were queued, so a test has to queue one for each model call its run makes.
class SkillToolRun : public ::testing::Test {
 protected:
  // The session's Skill tool called directly, as the turn loop calls it.
  static Expected<tools::ToolOutput> call(const api::AgentSession& s, json::Value args) {
    // Taken from the session's own registry and run with the session's context, so the child gets
    // the rights and workspace of that session. block_on returns when the whole child run has
    // finished.
    auto tool = s.tool_executor->registry()->get("Skill");
    EXPECT_TRUE(tool);
    return rt::block_on(tool->execute(args, s.tool_context));
  }

  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;

  // Opens a session whose calls are judged by the given checker; null means that the session has
  // none.
  std::shared_ptr<api::AgentSession> open(std::shared_ptr<permissions::PermissionChecker> checker) {
    auto s = agent->session(ws.str(), api::SessionOptions{}.with_permission_checker(std::move(checker)));
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

TEST_F(SkillToolRun, ChildRunsTheSkillWithinTheSessionsRights) {
  ws.write("notes.txt", "alpha\n");
  // The session denies bash and allows the rest, while the skill names read and bash. Of the three
  // calls scripted below, bash fails on the session's side, write on the skill's side, and read
  // passes both.
  auto session = open(std::make_shared<PermissionPolicy>(
      PermissionPolicy().deny("bash").with_default_decision(PermissionDecision::Allow)));
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "reader";
  skill->description = "reads notes";
  skill->allowed_tools = "read(*), bash(*)";
  skill->content = "Read the notes.";
  // Added after the session was opened; the tool looks the skill up by name when it is called, so
  // it is found.
  session->config.skill_registry->register_unchecked(skill);

  // The first reply asks for three tools at once. The second, plain text, ends the child's run and
  // becomes the Skill tool's output.
  client->push(reply_step(tool_reply({{"c1", "bash", {{"command", "echo hi"}}},
                                      {"c2", "read", {{"file_path", ws.str("notes.txt")}}},
                                      {"c3", "write", {{"file_path", ws.str("x.txt")}, {"content", "x"}}}})));
  client->push(reply_step(text_reply("the notes say alpha")));
  auto out = call(*session, {{"skill_name", "reader"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->content, "the notes say alpha");
  EXPECT_TRUE(out->success);
  ASSERT_TRUE(out->metadata);
  EXPECT_EQ((*out->metadata)["skill_name"], "reader");
  // Blocked calls count as well: three were asked for, though only the read was let through.
  EXPECT_EQ((*out->metadata)["tool_calls"], 3);
  EXPECT_EQ((*out->metadata)["usage"]["total_tokens"], 30);

  const auto requests = client->requests();
  // One request leads to the tool calls and the next carries their results back, so the prompt is
  // checked in the first and the outcomes in the second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].system.value_or("").find(
                "You are executing the 'reader' skill.\n\nreads notes\n\nRead the notes."),
            std::string::npos);
  // The call gave no prompt, so the child's user message is this default sentence.
  EXPECT_NE(json::Ordered(requests[0].messages.back()).dump().find("Execute the 'reader' skill"),
            std::string::npos);
  // The child is built as a delegated task is: it can neither delegate nor
  // run a skill itself.
  std::vector<std::string> offered;
  for (const auto& t : requests[0].tools) offered.push_back(t.name);
  EXPECT_NE(std::ranges::find(offered, "read"), offered.end());
  for (const char* name : {"Skill", "task", "parallel_task", "run_team"})
    EXPECT_EQ(std::ranges::find(offered, name), offered.end()) << name;
  // Joins the messages into one text, so the checks do not depend on which message holds which
  // result.
  std::string results;
  for (const auto& m : requests[1].messages) results += json::Ordered(m).dump();
  EXPECT_NE(results.find("Tool 'bash' is blocked by permission policy"), std::string::npos)
      << results;                                                  // session deny
  EXPECT_NE(results.find("alpha"), std::string::npos) << results;  // allowed
  EXPECT_NE(results.find("Tool 'write' is blocked by permission policy"), std::string::npos)
      << results;  // outside it
  // A refusal in the text is not enough; the file must not have been written either.
  EXPECT_FALSE(std::filesystem::exists(ws / "x.txt"));
  // Offered is what the skill names: write never was.
  EXPECT_EQ(std::ranges::find(offered, "write"), offered.end());
}

// Pattern entries let through the calls they match, and only those, in
// the skill's own run.
TEST_F(SkillToolRun, PatternEntriesOfAllowedToolsWorkInTheSkillsRun) {
  auto session = open(std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow)));
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "release";
  // Both entries carry a pattern, so each tool is allowed for some calls and refused for others.
  skill->allowed_tools = "bash(echo *), write(CHANGELOG.md)";
  session->config.skill_registry->register_unchecked(skill);

  // The calls come in pairs: c1 and c3 fit the patterns, c2 and c4 do not. c3 gives an absolute
  // path for an entry written relative to the workspace, and it has to match nonetheless.
  client->push(
      reply_step(tool_reply({{"c1", "bash", {{"command", "echo pattern-ok"}}},
                             {"c2", "bash", {{"command", "touch made.txt"}}},
                             {"c3", "write", {{"file_path", ws.str("CHANGELOG.md")}, {"content", "v2"}}},
                             {"c4", "write", {{"file_path", "other.md"}, {"content", "x"}}}})));
  client->push(reply_step(text_reply("released")));
  auto out = call(*session, {{"skill_name", "release"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->content, "released");

  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : requests[0].tools) offered.push_back(t.name);
  // The order in which tools are offered is not under test, so the names are sorted before
  // comparing.
  std::ranges::sort(offered);
  // An entry with a pattern offers its tool by name; the pattern is applied later, when a call is
  // checked.
  EXPECT_EQ(offered, (std::vector<std::string>{"bash", "write"}));
  std::string results;
  for (const auto& m : requests[1].messages) results += json::Ordered(m).dump();
  EXPECT_NE(results.find("pattern-ok"), std::string::npos) << results;
  EXPECT_EQ(results.find("not allowed by any active skill"), std::string::npos) << results;
  // The files show what really ran: c3 wrote its content, while c2 and c4 left nothing behind.
  EXPECT_EQ(ws.read("CHANGELOG.md"), "v2");
  EXPECT_FALSE(std::filesystem::exists(ws / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws / "other.md"));
}

// The child's prompt is the session's (its guidelines, style and the
// project's AGENTS.md) with the skill in place of the role.
TEST_F(SkillToolRun, TheChildKeepsTheSessionsPromptButTheRole) {
  // Written before the session opens, because the project's instructions are put into the prompt
  // slots at that point.
  ws.write("AGENTS.md", "Project rule: cite the file.\n");
  SystemPromptSlots slots;
  slots.role = "You are the session's role.";
  slots.guidelines = "Guideline: be exact.";
  slots.response_style = "Style: short lines.";
  auto opened = agent->session(ws.str(), api::SessionOptions{}.with_prompt_slots(slots));
  ASSERT_TRUE(opened.has_value());
  // A single text reply with no tool calls ends the child at once, so exactly one request is
  // recorded and its system prompt is the one to inspect.
  client->push(reply_step(text_reply("reviewed")));
  ASSERT_TRUE(call(**opened, {{"skill_name", "code-review"}}).has_value());
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = requests[0].system.value_or("");
  for (const char* kept : {"Project rule: cite the file.", "Guideline: be exact.", "Style: short lines.",
                           "You are executing the 'code-review' skill."})
    EXPECT_NE(system.find(kept), std::string::npos) << kept;
  // The role is the one slot that must go, since the skill's text takes its place; both together
  // would give the child two roles.
  EXPECT_EQ(system.find("You are the session's role."), std::string::npos);
}

// Answers every query with one item and notes the queries.
class NotingProvider final : public ContextProvider {
 public:
  std::string name() const override { return "notes"; }
  rt::Task<Expected<ContextResult>> query(ContextQuery q) override {
    {
      // The lock covers only the shared list of queries. The result is local to this call, so it
      // is built after the lock has been released.
      std::lock_guard lock(mu);
      queries.push_back(q.query);
    }
    ContextResult result;
    result.provider = "notes";
    ContextItem item;
    item.content = "Context: the linter is ruff.";
    result.items.push_back(std::move(item));
    co_return result;
  }
  rt::Task<Expected<void>> on_turn_complete(std::string, std::string, std::string) override {
    co_return Expected<void>();
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> noted() {
    std::lock_guard lock(mu);
    return queries;
  }

 private:
  std::mutex mu;
  std::vector<std::string> queries;
};

// The child runs on a copy of the session's settings: it recalls the
// session's memory, asks its context providers and plans as the session does.
TEST_F(SkillToolRun, TheChildKeepsTheSessionsMemoryContextAndPlanning) {
  // The memory item is stored before the session opens, so the child has something to recall on
  // its first request.
  TempDir memory_dir;
  auto store = rt::block_on(memory::FileMemoryStore::open(memory_dir.path())).value();
  ASSERT_TRUE(rt::block_on(store->store(memory::MemoryItem::create("lint the code: ruff, then mypy"))));
  auto provider = std::make_shared<NotingProvider>();
  api::SessionOptions o;
  o.memory_store = store;
  o.context_providers = {provider};
  auto remembering = agent->session(ws.str(), std::move(o));
  ASSERT_TRUE(remembering.has_value());

  client->push(reply_step(text_reply("linted")));
  // The prompt does double duty: it is the text for which the stored item is recalled and the
  // query that the provider notes.
  ASSERT_TRUE(call(**remembering, {{"skill_name", "code-review"}, {"prompt", "lint the code"}}).has_value());
  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string system = requests[0].system.value_or("");
  EXPECT_NE(system.find("You are executing the 'code-review' skill."), std::string::npos) << system;
  EXPECT_NE(system.find("## Relevant past experience\n- lint the code: ruff, then mypy"), std::string::npos)
      << system;
  EXPECT_NE(system.find("Context: the linter is ruff."), std::string::npos) << system;
  // Exactly one entry, so the provider was asked once for this run, with the call's prompt and not
  // the skill's own text.
  EXPECT_EQ(provider->noted(), (std::vector<std::string>{"lint the code"}));

  // A second session without memory or providers, so planning is looked at by itself.
  api::SessionOptions planned;
  planned.planning = true;
  auto planning = agent->session(ws.str(), std::move(planned));
  ASSERT_TRUE(planning.has_value());
  // Planning makes further model calls, so one reply is repeated instead of queuing a fixed
  // number.
  client->repeat(reply_step(text_reply("reviewed")));
  ASSERT_TRUE(call(**planning, {{"skill_name", "code-review"}}).has_value());
  requests = client->requests();
  // The client keeps the earlier request, so index 0 belongs to the lint run and index 1 is the
  // first request of the planning run.
  ASSERT_GT(requests.size(), 1u);
  EXPECT_NE(requests[1].system.value_or("").find("You are a planning assistant."), std::string::npos);
}

// A skill that may run skills runs into the depth bound: the third nested
// run's own Skill call is refused, and each level still answers.
TEST_F(SkillToolRun, NestedSkillRunsStopAtTheDepthBound) {
  auto session = open(std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow)));
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "again";
  // Naming Skill here is what lets the child call it; in ChildRunsTheSkillWithinTheSessionsRights,
  // where the skill does not name it, the tool is not even offered.
  skill->allowed_tools = "Skill(*)";
  session->config.skill_registry->register_unchecked(skill);
  // At a depth of 3 the six replies are used like this: the first three make runs 1, 2 and 3 each
  // call Skill. The call of run 3 is refused without a model request, so the fourth reply ends run
  // 3, the fifth run 2 and the sixth run 1. Request index 3 is therefore the second request of the
  // deepest run, the one that carries the refusal.
  for (std::uint32_t level = 0; level < api::SkillTool::kMaxSkillDepth; ++level)
    client->push(reply_step(tool_reply({{"c", "Skill", {{"skill_name", "again"}}}})));
  for (std::uint32_t level = 0; level < api::SkillTool::kMaxSkillDepth; ++level)
    client->push(reply_step(text_reply("level done")));

  auto out = call(*session, {{"skill_name", "again"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->content, "level done");
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2 * api::SkillTool::kMaxSkillDepth);
  // The deepest run's second call carries the refusal of its Skill call.
  const std::string deepest = json::Ordered(requests[api::SkillTool::kMaxSkillDepth].messages).dump();
  EXPECT_NE(deepest.find("Skill 'again' not run: skill runs nest at most 3 deep"), std::string::npos)
      << deepest;
}

// A batch of Skill calls runs kParallelLimit at once; the others wait their turn.
TEST_F(SkillToolRun, AtMostTheParallelLimitOfSkillRunsAtOnce) {
  auto session = open(std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow)));
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "slow";
  skill->allowed_tools = "read(*)";
  session->config.skill_registry->register_unchecked(skill);
  // Twice the limit, so as many runs wait as can be active at once.
  constexpr std::size_t kCalls = 2 * api::SkillTool::kParallelLimit;
  std::vector<FakeLlmClient::Step> steps;
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto step = reply_step(text_reply("ok"));
    // The two tokens serve as gates. The test waits on started to learn that a reply has been
    // taken up, and cancels hold to let it finish. The copy kept in steps shares both tokens with
    // the pushed one through the pointers.
    step.hold = std::make_shared<rt::CancellationToken>();
    step.started = std::make_shared<rt::CancellationToken>();
    client->push(step);
    steps.push_back(step);
  }
  auto tool = session->tool_executor->registry()->get("Skill");
  ASSERT_TRUE(tool);
  std::vector<rt::JoinHandle<Expected<tools::ToolOutput>>> runs;
  const json::Value args = {{"skill_name", "slow"}};
  for (std::size_t i = 0; i < kCalls; ++i)
    runs.push_back(rt::spawn(tool->execute(args, session->tool_context)));
  // Waits at most ten seconds, so a run that does not start fails the test instead of hanging it.
  const auto started = [&](std::size_t i) {
    return rt::block_on(rt::timeout(std::chrono::seconds(10), steps[i].started->cancelled())).has_value();
  };
  for (std::size_t i = 0; i < api::SkillTool::kParallelLimit; ++i) ASSERT_TRUE(started(i));
  // The first runs are all held at this point, so the count shows that none of the waiting ones
  // has reached the model.
  EXPECT_EQ(client->calls(), api::SkillTool::kParallelLimit);
  steps[0].hold->cancel();  // one run ends: the next one starts
  ASSERT_TRUE(started(api::SkillTool::kParallelLimit));
  // Releases the rest, including replies not yet taken up, so the remaining runs do not block when
  // their turn comes.
  for (auto& step : steps) step.hold->cancel();
  for (auto& run : runs) {
    auto out = rt::block_on(rt::timeout(std::chrono::seconds(10), run.join()));
    // Three layers are unpacked: whether the wait ended in time, whether the task was joined, and
    // whether the tool itself succeeded. The last is checked separately so that its error text can
    // be shown.
    ASSERT_TRUE(out.has_value() && out->has_value());
    ASSERT_TRUE(out->value().has_value()) << out->value().error().to_string();
    EXPECT_EQ(out->value()->content, "ok");
  }
  EXPECT_EQ(client->calls(), kCalls);
}

TEST_F(SkillToolRun, ErrorsOfTheCall) {
  // No checker is needed, because both calls fail before the child would run.
  auto session = open(nullptr);
  auto missing = call(*session, {{"skill_name", "nope"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Skill 'nope' not found");
  // A number is not accepted as a name and there is no wrapper to fall back on, so the arguments
  // are refused as if the field were absent.
  auto unreadable = call(*session, {{"skill_name", 5}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().to_string(), "missing field 'skill_name'");
  // Neither error may cost a model request.
  EXPECT_EQ(client->calls(), 0u);
}

}  // namespace
}  // namespace qavo::testing
