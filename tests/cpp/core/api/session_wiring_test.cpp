// Session wiring: each step with its optional part present and absent, and
// the order in which the prompt's extra text is put together.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "agent/loop.hpp"
#include "api/agent.hpp"
#include "api/agents_md.hpp"
#include "api/session_hooks.hpp"
#include "api_fixture.hpp"
#include "memory/agent_memory.hpp"
#include "memory/file_memory_store.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "store/session_store.hpp"
#include "support/fake_hooks.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {
namespace fs = std::filesystem;

// Stands in for a shell sandbox without running anything: run_command ignores both arguments and
// returns a default-constructed output. OptionsOverrideAndSupply needs such an object just to
// check that the handle given in the options is the one the tool context ends up with.
class NoSandbox final : public tools::ShellSandbox {
 public:
  rt::Task<Expected<tools::ShellSandboxOutput>> run_command(const std::string&, const std::string&) override {
    co_return tools::ShellSandboxOutput{};
  }
};

// GoogleTest builds a new fixture object for each test, so the fake client, the agent and the
// workspace directory are fresh each time and no session state passes between tests. The client is
// declared before the agent because members are initialized in declaration order and make_agent
// takes the client.
class Wiring : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;

  // Opens a session on the fixture's workspace and expects it to succeed. The error text is
  // streamed after EXPECT_TRUE, which evaluates it just when the check fails, so error() is not
  // read on a good result. Tests that expect a refusal, or another agent or path, call session()
  // themselves.
  std::shared_ptr<api::AgentSession> open(api::SessionOptions options = {}) {
    auto s = agent->session(ws.str(), std::move(options));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  }
};

// Opens with default options, so what is checked here comes either from the agent or from the
// absence of an optional part. OptionsOverrideAndSupply is the counterpart that sets many of the
// same fields.
TEST_F(Wiring, DefaultsFromTheAgent) {
  auto s = open();
  EXPECT_EQ(s->llm_client(), agent->llm_client());  // the same object, not a copy
  EXPECT_EQ(s->workspace, ws.path());
  EXPECT_EQ(s->tool_context.workspace, ws.path());
  EXPECT_TRUE(s->history().snapshot().empty());
  EXPECT_EQ(s->model_name(), "anthropic/claude-sonnet");
  const agent::AgentConfig& c = s->config;
  // The agent's own setting is 7, which OptionsOverrideAndSupply reads from agent->config(); with
  // no option set, the session's run settings take the same value.
  EXPECT_EQ(c.max_tool_rounds, 7u);
  EXPECT_FLOAT_EQ(c.auto_compact_threshold, 0.8f);
  // Joined with ||, so a single feature that is switched on fails the check.
  EXPECT_FALSE(c.planning_enabled || c.goal_tracking || c.auto_compact);
  // The optional parts that follow stay null instead of being filled with a placeholder, so code
  // that uses them has to test for null first.
  EXPECT_EQ(c.permission_checker, nullptr);
  EXPECT_EQ(c.security_provider, nullptr);
  EXPECT_EQ(c.confirmation_manager, nullptr);
  EXPECT_EQ(c.memory, nullptr);
  EXPECT_EQ(s->memory, nullptr);
  EXPECT_EQ(s->session_store, nullptr);
  EXPECT_EQ(s->hooks().host_executor(), nullptr);
  EXPECT_EQ(s->tool_context.sandbox, nullptr);
  EXPECT_FALSE(s->tool_context.search_config.has_value());
  EXPECT_FALSE(s->auto_save);
  EXPECT_FALSE(s->init_warning.has_value());
  // The run settings offer what the executor's registry held before the
  // Skill tool joined it (each run takes the registry's current list).
  ASSERT_FALSE(c.tools.empty());
  EXPECT_EQ(c.tools.size() + 1, s->tool_executor->registry()->definitions().size());
  EXPECT_FALSE(std::ranges::any_of(c.tools, [](const auto& t) { return t.name == "Skill"; }));
  EXPECT_TRUE(s->tool_executor->registry()->get("Skill"));
  EXPECT_TRUE(std::ranges::any_of(c.tools, [](const auto& t) { return t.name == "read"; }));
  // A version-4 UUID, new for every session.
  EXPECT_TRUE(std::regex_match(
      s->session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(open()->session_id, s->session_id);
}

// Nothing a session's registry holds keeps the registry alive once the
// session goes: its Skill tool keeps a copy of the run settings, which name
// the session's tool source.
TEST_F(Wiring, TheRegistryGoesWithItsSession) {
  auto s = open();
  ASSERT_TRUE(s->tool_executor->registry()->get("Skill"));
  // A weak_ptr does not count as an owner, so keeping it here cannot itself prolong the registry's
  // life. Holding the shared_ptr instead would make the final check fail whatever the session
  // does.
  std::weak_ptr<const tools::ToolRegistry> registry = s->tool_executor->registry();
  // Asking for the loop and its tool list before the reset makes the session build them, so
  // ownership through the loop is covered as well as ownership through the Skill tool.
  EXPECT_FALSE(s->agent_loop()->tools_in_name_order()->empty());
  // Drops the test's one owning pointer to the session. If a tool in the registry owned something
  // that owned the registry in turn, that cycle would keep the count above zero and the weak_ptr
  // would not expire.
  s.reset();
  EXPECT_TRUE(registry.expired());
}

// What every session of an agent has alike is built once: two sessions
// offer one definition list, and their run settings hold it too. A tool
// added to one session (as a tool server's are) changes that session's list
// only, and its next run offers it.
TEST_F(Wiring, SessionsShareTheirToolDefinitions) {
  // Both sessions are opened before either registry is changed, so they start from the same state.
  auto one = open(), two = open();
  // Kept until the end as the reference for the checks below. The handles are compared, not the
  // lists behind them, so an equal but separately built list would fail.
  const auto shared = one->tool_executor->registry()->shared_definitions();
  EXPECT_EQ(two->tool_executor->registry()->shared_definitions(), shared);
  // The session's stored settings lack the Skill tool, so their list is one entry shorter than the
  // registry's and is compared between the two sessions, not with the registry's list. The loop's
  // settings take the registry's current list, which is why the next check can use it.
  EXPECT_EQ(one->config.tools.shared(), two->config.tools.shared());
  EXPECT_EQ(one->agent_loop()->config.tools.shared(), shared);
  EXPECT_EQ(one->agent_loop(), one->agent_loop());  // kept while nothing changes

  // After this the first registry has to hand out a list of its own. Adding the entry to the
  // shared list in place would make the tool appear in the second session too.
  one->tool_executor->register_dynamic_tool(FakeTool::answering("mcp__s__probe", "probed"));
  const auto own = one->tool_executor->registry()->shared_definitions();
  EXPECT_EQ(own->size(), shared->size() + 1);
  // The loop is asked for again after the registration. It was the same object while nothing
  // changed, so this check shows that a cached loop does not go on offering the old list.
  EXPECT_TRUE(std::ranges::any_of(*one->agent_loop()->tools_in_name_order(),
                                  [](const auto& t) { return t.name == "mcp__s__probe"; }));
  EXPECT_EQ(two->tool_executor->registry()->shared_definitions(), shared);
  EXPECT_EQ(two->agent_loop()->config.tools.shared(), shared);
  EXPECT_EQ(two->tool_executor->registry()->get("mcp__s__probe"), nullptr);
  // A session opened after the registration still gets the original list, so the added tool did
  // not reach what the agent hands to new sessions.
  EXPECT_EQ(open()->tool_executor->registry()->shared_definitions(), shared);
}

// The values differ from those in DefaultsFromTheAgent, for example 3 rounds against 7, a
// threshold of 0.5 against 0.8 and planning on against off, so an option that was ignored would
// show up as the old value.
TEST_F(Wiring, OptionsOverrideAndSupply) {
  // The test keeps its own pointer to each supplied object. That lets it compare identities after
  // the options have been moved away, and so tell the supplied object from a replacement of the
  // same type.
  auto store = std::make_shared<store::MemorySessionStore>();
  TempDir memory_dir;
  auto mem = rt::block_on(memory::FileMemoryStore::open(memory_dir.path())).value();
  auto sandbox = std::make_shared<NoSandbox>();
  auto hooks = std::make_shared<FakeHooks>();
  api::SessionOptions o = api::SessionOptions{}
                              .with_session_id("fixed-id")
                              .with_session_store(store)
                              .with_hook_executor(hooks)
                              .with_auto_compact_threshold(0.5f);
  o.memory_store = mem;
  o.sandbox_handle = sandbox;
  o.max_tool_rounds = 3;
  o.tool_timeout_ms = 1500;
  o.circuit_breaker_threshold = 9;
  o.continuation_enabled = false;
  o.planning = true;
  o.auto_save = true;
  // The options are moved from here and must not be read afterwards; the checks use the local
  // pointers and literal values.
  auto s = open(std::move(o));
  EXPECT_EQ(s->session_id, "fixed-id");
  EXPECT_EQ(s->session_store, store);
  EXPECT_EQ(s->hooks().host_executor(), hooks);
  // Stops the test on null, since the next line dereferences the pointer. The session wraps the
  // supplied store in a memory object, and its run settings must point to that same object.
  ASSERT_NE(s->memory, nullptr);
  EXPECT_EQ(s->memory->store(), mem);
  EXPECT_EQ(s->config.memory, s->memory);
  EXPECT_EQ(s->tool_context.sandbox, sandbox);
  EXPECT_TRUE(s->auto_save);
  const agent::AgentConfig& c = s->config;
  EXPECT_EQ(c.max_tool_rounds, 3u);
  EXPECT_EQ(c.tool_timeout_ms, 1500u);
  EXPECT_EQ(c.circuit_breaker_threshold, 9u);
  EXPECT_FALSE(c.continuation_enabled);
  EXPECT_FLOAT_EQ(c.auto_compact_threshold, 0.5f);
  EXPECT_TRUE(c.planning_enabled);
  // Only planning was set, so turning it on must not bring goal tracking with it.
  EXPECT_FALSE(c.goal_tracking);
  // The agent's own settings stay as they were.
  EXPECT_EQ(agent->config().max_tool_rounds, 7u);
}

TEST_F(Wiring, WorkspaceCanonicalOrAsGiven) {
  // The directory has to exist, because resolving sub/.. to the workspace itself works on a real
  // path.
  ws.mkdir("sub");
  auto s = agent->session(ws.str("sub/.."));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->workspace, ws.path());
  // Nothing exists under this relative name, so there is no canonical form to take. The session
  // opens all the same and keeps the path exactly as written, with its trailing "..".
  auto missing = agent->session("no/such/dir/..");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)->workspace, fs::path("no/such/dir/.."));
}

TEST_F(Wiring, PermissionPolicyMatchesOnTheCanonicalWorkspace) {
  ws.mkdir("sub");
  // The rule is written relative to a workspace, yet the policy itself knows none, as the last
  // check confirms. The session therefore has to supply the workspace for the rule to match
  // absolute paths.
  auto policy = std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy()
          .deny("read(.env)")
          .with_default_decision(permissions::PermissionDecision::Allow));
  // Opening through sub/.. matters: with the path taken as given, the base would end in "sub/.."
  // and would not be a textual prefix of the workspace's .env path.
  auto s = agent->session(ws.str("sub/.."), api::SessionOptions{}.with_permission_checker(policy));
  ASSERT_TRUE(s.has_value());
  const auto& checker = (*s)->config.permission_checker;
  ASSERT_NE(checker, nullptr);
  // An absolute path into the workspace meets the workspace-relative rule.
  EXPECT_EQ(checker->check("read", json::Value{{"file_path", ws.str(".env")}}),
            permissions::PermissionDecision::Deny);
  // The default decision is Allow, so this second answer shows that the denial came from the .env
  // rule and not from a checker that refuses whatever it is asked.
  EXPECT_EQ(checker->check("read", json::Value{{"file_path", ws.str("ok.txt")}}),
            permissions::PermissionDecision::Allow);
  EXPECT_FALSE(policy->workspace().has_value());  // the caller's policy is not changed
}

// A session opened through a link to its workspace: the session works in
// the canonical directory, while calls may name files through the link.
TEST_F(Wiring, PathsThroughALinkToTheWorkspaceAreInside) {
  // The link sits in a second temporary directory, so a path through it shares no prefix with the
  // canonical workspace path.
  TempDir elsewhere;
  elsewhere.link("ws", ws.path());
  auto policy = std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy()
          .deny("read(.env)")
          .with_default_decision(permissions::PermissionDecision::Allow));
  auto s = agent->session(elsewhere.str("ws"), api::SessionOptions{}.with_permission_checker(policy));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ((*s)->workspace, ws.path());
  // So do the calls' context and the registry's default one.
  EXPECT_EQ((*s)->tool_context.workspace, ws.path());
  EXPECT_EQ((*s)->tool_executor->registry()->context().workspace, ws.path());
  const auto& checker = (*s)->config.permission_checker;
  ASSERT_NE(checker, nullptr);
  // With a workspace of /tmp/abc this is "../abc/.env". Taken from the canonical directory it
  // leads back to /tmp/abc/.env and must be denied; taken from the folder that holds the link, it
  // would name a different place.
  const std::string up = "../" + ws.path().filename().string() + "/.env";  // taken in the canonical directory
  // Three spellings of one file: through the link, by its canonical path, and by a relative path
  // that leaves the workspace and comes back. A deny rule must hold for each, or the choice of
  // spelling would get round it.
  for (const std::string& path : {elsewhere.str("ws/.env"), ws.str(".env"), up})
    EXPECT_EQ(checker->check("read", json::Value{{"file_path", path}}), permissions::PermissionDecision::Deny)
        << path;
  EXPECT_EQ(checker->check("read", json::Value{{"file_path", elsewhere.str("ws/ok.txt")}}),
            permissions::PermissionDecision::Allow);

  // The session's hooks see the same paths.
  (*s)->hooks().engine()->register_hook(hooks::Hook{
      "h", hooks::HookEventType::PostToolUse, hooks::HookMatcher{.path_pattern = "secrets/**"}, {}});
  // Builds the event that follows a write to the given path. The hook's pattern is relative to the
  // workspace, so whether it matches depends on how the engine relates that path to the session's
  // directory.
  const auto post = [](std::string path) {
    return hooks::HookEvent{
        hooks::PostToolUseEvent{"s", "write", json::Value{{"file_path", std::move(path)}}, {}}};
  };
  EXPECT_EQ((*s)->hooks().engine()->matching_hooks(post(elsewhere.str("ws/secrets/k"))).size(), 1u);
  EXPECT_EQ((*s)->hooks().engine()->matching_hooks(post(ws.str("secrets/k"))).size(), 1u);
  // This path lies beside the link, not behind it, so it is outside the workspace. A matcher that
  // looked for "secrets/" anywhere in the path would wrongly count it.
  EXPECT_EQ((*s)->hooks().engine()->matching_hooks(post(elsewhere.str("secrets/k"))).size(), 0u);
}

TEST_F(Wiring, SkillsForkedFromTheAgentPlusTheOptions) {
  // The caller's registry holds a single skill under a name the agent does not have, which makes
  // the expected total the agent's count plus one.
  auto extra = std::make_shared<skills::SkillRegistry>();
  skills::Skill only;
  only.name = "session-only";
  extra->register_unchecked(std::make_shared<skills::Skill>(only));
  auto s = open(api::SessionOptions{}.with_skill_registry(extra));
  const auto& reg = s->config.skill_registry;
  ASSERT_NE(reg, nullptr);
  // The session must have a registry of its own. Were it the agent's, the option's skill would be
  // added for later sessions too, which the lookup two lines down rules out.
  EXPECT_NE(reg, agent->config().skill_registry);
  EXPECT_NE(reg->get("session-only"), nullptr);
  EXPECT_EQ(agent->config().skill_registry->get("session-only"), nullptr);
  EXPECT_EQ(reg->all().size(), agent->config().skill_registry->all().size() + 1);
}

TEST_F(Wiring, SkillDirectoriesAndTheListing) {
  TempDir skills_dir;
  // Skills are found in two layouts, a folder holding SKILL.md and a Markdown file directly in the
  // directory. The third file has no front matter and serves below as a path that is not a
  // directory.
  skills_dir.write("mine/SKILL.md", "---\nname: mine\ndescription: my own\n---\nDo it my way.");
  skills_dir.write("voice.md", "---\nname: voice\ndescription: terse\nkind: persona\n---\nBe terse.");
  skills_dir.write("file.md", "x");
  ws.write("AGENTS.md", "Use tabs.");

  // Set up before the session opens, because the directories are read, and problems with them
  // logged, during opening.
  trace::CaptureSink logs;
  api::SessionOptions options;
  // One usable directory, one that does not exist and one path that names a file. The last two
  // must not keep the first from loading or the session from opening.
  options.skill_dirs = {skills_dir.str(), skills_dir.str("missing"), skills_dir.str("file.md")};
  SystemPromptSlots slots;
  slots.extra = "Be brief.";
  auto s = open(std::move(options).with_prompt_slots(slots));
  const auto& reg = s->config.skill_registry;
  EXPECT_TRUE(reg->get("mine") && reg->get("voice"));
  EXPECT_FALSE(agent->config().skill_registry->get("mine"));
  // A missing directory adds nothing silently; a file in its place is logged.
  auto warned = logs.find("Failed to load session skill dir — skipping");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*warned[0].field("dir")), skills_dir.str("file.md"));

  // The caller's extra, then AGENTS.md, then the listing; personas are not listed.
  const std::string extra = s->config.prompt_slots->extra.value_or("");
  EXPECT_TRUE(extra.starts_with(
      "Be brief.\n\n# Project Instructions (AGENTS.md)\n\nUse tabs.\n\n# Available Skills\n"))
      << extra;
  // One listed skill comes from the directory and the other from the agent, so the listing is made
  // from the merged registry.
  EXPECT_NE(extra.find("- **mine**: my own\n"), std::string::npos);
  EXPECT_NE(extra.find("- **code-review**: "), std::string::npos);
  // The persona was loaded, as the registry lookup above shows, so its absence here is due to the
  // listing leaving it out.
  EXPECT_EQ(extra.find("voice"), std::string::npos);
}

TEST_F(Wiring, NoListingWithoutListedSkills) {
  agent::AgentConfig base = agent->config();
  // Replaces the registry pointer in a copied configuration, so the fixture agent's skills are
  // neither carried over nor changed.
  base.skill_registry = std::make_shared<skills::SkillRegistry>();
  base.skill_registry->register_unchecked(
      std::make_shared<skills::Skill>(skills::Skill{.name = "p", .kind = skills::SkillKind::Persona}));
  api::Agent personas_only(client, agent->code_config(), base);
  auto s = personas_only.session(ws.str());
  ASSERT_TRUE(s.has_value());
  // With just a persona there is nothing to list, and the slot must then stay unset rather than
  // hold an empty string or a heading with no entries.
  EXPECT_FALSE((*s)->config.prompt_slots->extra.has_value());
}

TEST_F(Wiring, SkillsFromDirLoadIntoTheOptionsAtOnce) {
  TempDir skills_dir;
  skills_dir.write("a.md", "---\nname: from-dir\n---\n");
  skills_dir.write("b.md", "x");
  trace::CaptureSink logs;
  // The registry is filled by the builder calls themselves, before a session exists. The second
  // call names a file, which fails and is logged, and must leave the skill loaded by the first
  // call in place.
  auto options = api::SessionOptions{}
                     .with_skills_from_dir(skills_dir.str())
                     .with_skills_from_dir(skills_dir.str("b.md"));
  ASSERT_NE(options.skill_registry, nullptr);
  EXPECT_EQ(options.skill_registry->all().size(), 1u);  // only what the directory holds
  EXPECT_EQ(logs.find("Failed to load skills from directory — continuing without them").size(), 1u);
  EXPECT_TRUE(open(std::move(options))->config.skill_registry->get("from-dir"));
}

TEST_F(Wiring, SearchSettingsFromTheConfiguration) {
  CodeConfig cfg = agent->code_config();
  // emplace() creates the search settings with their defaults and the timeout is then set to 3.
  // DefaultsFromTheAgent covers the other side, where the session has no search settings.
  cfg.search.emplace().timeout = 3;
  api::Agent with_search(client, cfg, agent->config());
  auto s = with_search.session(ws.str());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->tool_context.search_config.has_value());
  EXPECT_EQ((*s)->tool_context.search_config->timeout, 3u);
}

// Memory: the options' store before their directory, a file store opened on
// the directory, and a directory that cannot be one as the init warning.
TEST_F(Wiring, MemoryFromTheStoreOrTheDirectory) {
  TempDir dirs;
  api::SessionOptions with_dir;
  // Names a directory that does not exist yet; opening the session creates it together with its
  // items folder.
  with_dir.file_memory_dir = dirs.str("mem");
  auto s = open(with_dir);
  ASSERT_NE(s->memory, nullptr);
  EXPECT_EQ(s->config.memory, s->memory);
  // The store is reached through its interface, so the cast checks the concrete kind; it yields
  // null for any other type of store.
  EXPECT_NE(dynamic_cast<memory::FileMemoryStore*>(s->memory->store().get()), nullptr);
  EXPECT_TRUE(fs::is_directory(dirs / "mem" / "items"));
  EXPECT_FALSE(s->init_warning.has_value());

  // With a store as well, the directory is not looked at.
  TempDir store_dir;
  api::SessionOptions both = with_dir;
  both.memory_store = rt::block_on(memory::FileMemoryStore::open(store_dir.path())).value();
  // Points at a new name because "mem" was already created by the first session. Only a directory
  // that did not exist before can show that it was left alone.
  both.file_memory_dir = dirs.str("unused");
  EXPECT_EQ(open(both)->memory->store(), both.memory_store);
  EXPECT_FALSE(fs::exists(dirs / "unused"));

  // A file where the directory should be: no memory, and the warning kept.
  dirs.write("file");
  api::SessionOptions blocked;
  blocked.file_memory_dir = dirs.str("file");
  trace::CaptureSink logs;
  // The session still opens without its memory. That differs from the sessions directory in the
  // next test, where a failure refuses the session.
  auto without = open(blocked);
  EXPECT_EQ(without->memory, nullptr);
  EXPECT_EQ(without->config.memory, nullptr);
  ASSERT_TRUE(without->init_warning.has_value());
  EXPECT_TRUE(without->init_warning->starts_with(
      "Failed to create file memory store: Failed to create memory directory"))
      << *without->init_warning;
  // The text kept on the session is the text that was logged, and it was logged once.
  EXPECT_EQ(logs.find(*without->init_warning).size(), 1u);
}

// The configured sessions directory gives a file store unless the options
// bring their own; a directory that cannot be made fails the opening.
TEST_F(Wiring, SessionStoreFromTheSessionsDirectory) {
  TempDir dirs;
  CodeConfig cfg = agent->code_config();
  cfg.sessions_dir = dirs / "sessions";
  api::Agent with_dir(client, cfg, agent->config());
  auto s = *with_dir.session(ws.str());
  ASSERT_NE(s->session_store, nullptr);
  EXPECT_EQ(s->session_store->backend_name(), "file");
  // Checked before save(), so it is the opening that makes the directory, not the first write.
  EXPECT_TRUE(fs::is_directory(dirs / "sessions"));
  ASSERT_TRUE(rt::block_on(s->save()).has_value());
  EXPECT_TRUE(fs::exists(dirs / "sessions" / (s->session_id + ".json")));

  auto own = std::make_shared<store::MemorySessionStore>();
  // The same agent has a sessions directory configured, and the store from the options still wins.
  EXPECT_EQ((*with_dir.session(ws.str(), api::SessionOptions{}.with_session_store(own)))->session_store, own);

  dirs.write("file");
  // A regular file stands where a parent directory is needed, so "sessions" cannot be created
  // beneath it.
  cfg.sessions_dir = dirs / "file" / "sessions";
  api::Agent blocked(client, cfg, agent->config());
  auto refused = blocked.session(ws.str());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().to_string().starts_with("Session error: Failed to create session store from "
                                              "sessions_dir: Failed to create session directory: "))
      << refused.error().to_string();
}

TEST_F(Wiring, ModelName) {
  EXPECT_EQ(open(api::SessionOptions{}.with_model("openai/gpt-4o"))->model_name(), "openai/gpt-4o");
  // The default configuration names no model and no option supplies one, so the name falls back to
  // a fixed word instead of an empty string.
  api::Agent bare(client, CodeConfig{}, agent::AgentConfig{});
  auto s = bare.session(ws.str());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->model_name(), "unknown");
}

// AGENTS.md: read only as a regular file inside the workspace, bounded in size.
struct AgentsMdCase {
  // Shown through SCOPED_TRACE, so a failure inside the shared loop tells which row it belongs to.
  const char* name;
  // Prepares the files before the session opens. The second directory lies outside the workspace
  // and is there for the link that must not be followed.
  std::function<void(const TempDir& ws, const TempDir& outside)> setup;
  std::optional<std::string> caller_extra;
  // The expected text without the skill listing, which the loop appends. An empty optional means
  // that the listing alone is expected.
  std::optional<std::string> want_extra;
  const char* log;  // a record expected, or nullptr for none about AGENTS.md
};

TEST_F(Wiring, AgentsMdTable) {
  const std::string kHead = "# Project Instructions (AGENTS.md)\n\n";
  const std::vector<AgentsMdCase> cases = {
      {"absent", [](auto&, auto&) {}, std::nullopt, std::nullopt, nullptr},
      {"text without extra", [](auto& w, auto&) { w.write("AGENTS.md", "Use tabs.\n"); }, std::nullopt,
       kHead + "Use tabs.\n", "Auto-loaded AGENTS.md from workspace root"},
      {"text after the caller's extra", [](auto& w, auto&) { w.write("AGENTS.md", "Use tabs."); },
       "Be brief.", "Be brief.\n\n" + kHead + "Use tabs.", "Auto-loaded AGENTS.md from workspace root"},
      {"blank lines only", [](auto& w, auto&) { w.write("AGENTS.md", "\n \t\n"); }, "x", "x",
       "AGENTS.md exists but is empty — skipping"},
      {"a directory", [](auto& w, auto&) { w.mkdir("AGENTS.md"); }, std::nullopt, std::nullopt, nullptr},
      {"link within the workspace",
       [](auto& w, auto&) {
         // The link's target is relative, so it is resolved from the directory holding the link,
         // here the workspace root, and stays inside it.
         w.write("docs/agents.md", "Inside.");
         w.link("AGENTS.md", "docs/agents.md");
       },
       std::nullopt, kHead + "Inside.", "Auto-loaded AGENTS.md from workspace root"},
      {"link out of the workspace",
       [](auto& w, auto& out) {
         out.write("secret.md", "Outside.");
         // An absolute target in the other temporary directory. The file exists and is readable,
         // so skipping it can only be due to where it lies.
         w.link("AGENTS.md", out.path() / "secret.md");
       },
       std::nullopt, std::nullopt, "AGENTS.md points outside the workspace — skipping"},
      {"invalid UTF-8", [](auto& w, auto&) { w.write("AGENTS.md", "ok \xff"); }, std::nullopt, std::nullopt,
       "Failed to read AGENTS.md — skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New directories for each row keep one case's AGENTS.md from being found by the next.
    TempDir w;
    TempDir outside;
    c.setup(w, outside);
    trace::CaptureSink logs;
    SystemPromptSlots slots;
    slots.extra = c.caller_extra;
    auto s = agent->session(w.str(), api::SessionOptions{}.with_prompt_slots(slots));
    ASSERT_TRUE(s.has_value());
    // The skill listing always follows the AGENTS.md section.
    const std::string listing = agent->config().skill_registry->to_system_prompt();
    // For the row with "Be brief." this gives the caller's text, the AGENTS.md heading, "Use
    // tabs." and the listing, with a blank line between the parts. Rows without an expected text
    // compare with the listing alone, so no stray separator may come before it.
    EXPECT_EQ((*s)->config.prompt_slots->extra, c.want_extra ? *c.want_extra + "\n\n" + listing : listing);
    std::size_t about = 0;
    // The comparison adds 1 for each record that mentions the file and 0 otherwise. Together with
    // the search for the exact message, a count of 1 means that no second message about the file
    // was logged.
    for (const auto& r : logs.records()) about += r.message.find("AGENTS.md") != std::string::npos;
    if (c.log) {
      EXPECT_EQ(logs.find(c.log).size(), 1u);
      EXPECT_EQ(about, 1u);
    } else {
      EXPECT_EQ(about, 0u);
    }
  }
}

TEST_F(Wiring, AgentsMdCutOnACharacterBoundary) {
  // "é" is two bytes; one leading byte puts a character across the limit.
  std::string big = "a" + std::string();
  while (big.size() < api::kAgentsMdMaxBytes + 100) big += "é";
  ws.write("AGENTS.md", big);
  trace::CaptureSink logs;
  // Calls the reader directly, without a session, so the size can be checked before the heading
  // and the listing are added.
  auto text = api::read_agents_md(ws.path());
  ASSERT_TRUE(text.has_value());
  // With a limit of 8 the characters would fill bytes 1-2, 3-4, 5-6 and 7-8 after the leading "a".
  // The last one crosses the limit, so it is dropped whole and 7 bytes remain, one less than the
  // limit. This holds for an even limit; with an odd one the last character would fit and nothing
  // more would be cut.
  EXPECT_EQ(text->size(), api::kAgentsMdMaxBytes - 1);
  EXPECT_EQ(*text, big.substr(0, api::kAgentsMdMaxBytes - 1));
  EXPECT_EQ(logs.find("AGENTS.md is larger than the limit — truncated").size(), 1u);
  // Exactly the limit is read whole, without a warning.
  ws.write("AGENTS.md", std::string(api::kAgentsMdMaxBytes, 'b'));
  // Forgets the truncation warning of the first read, which would otherwise make the check for no
  // warning fail.
  logs.clear();
  EXPECT_EQ(api::read_agents_md(ws.path())->size(), api::kAgentsMdMaxBytes);
  EXPECT_TRUE(logs.find("AGENTS.md is larger than the limit — truncated").empty());
}

TEST_F(Wiring, PromptSlotsOfTheOptionsReplaceTheAgents) {
  agent::AgentConfig base = agent->config();
  // Slots are read through the arrow operator but changed through edit(). The change is made on a
  // copied configuration, which a second agent then uses.
  base.prompt_slots.edit().role = "agent role";
  api::Agent with_role(client, agent->code_config(), base);
  auto kept = with_role.session(ws.str());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)->config.prompt_slots->role, "agent role");
  SystemPromptSlots own;
  own.guidelines = "session guidelines";
  // These slots set no role. The option replaces the agent's slots as a whole, so the agent's role
  // disappears instead of being merged in.
  auto replaced = with_role.session(ws.str(), api::SessionOptions{}.with_prompt_slots(own));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_FALSE((*replaced)->config.prompt_slots->role.has_value());
  EXPECT_EQ((*replaced)->config.prompt_slots->guidelines, "session guidelines");
}

// Sessions whose prompt text is the same hold it once, with their engines;
// one whose slots differ holds its own and changes nobody else's.
TEST_F(Wiring, SessionsOfTheSamePromptTextShareIt) {
  auto first = agent->session(ws.str());
  auto second = agent->session(ws.str());
  ASSERT_TRUE(first.has_value() && second.has_value());
  // A reference into the first session's settings, valid while that session is held. It is read
  // again at the end, after a session with different slots has been opened.
  const auto& slots = (*first)->config.prompt_slots;
  ASSERT_TRUE(slots->extra.has_value());  // the skill listing
  // Compares the handles, so two equal texts stored separately would fail. The loop's settings
  // must hold that same handle too.
  EXPECT_EQ((*second)->config.prompt_slots.shared(), slots.shared());
  EXPECT_EQ((*first)->agent_loop()->config.prompt_slots.shared(), slots.shared());

  SystemPromptSlots own;
  own.role = "own role";
  auto other = agent->session(ws.str(), api::SessionOptions{}.with_prompt_slots(own));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->config.prompt_slots.shared(), slots.shared());
  EXPECT_EQ((*other)->config.prompt_slots->role, "own role");
  // Checked after the third session was set up, so a role written into the shared slots would be
  // seen here.
  EXPECT_FALSE(slots->role.has_value());
}

}  // namespace
}  // namespace qavo::testing
