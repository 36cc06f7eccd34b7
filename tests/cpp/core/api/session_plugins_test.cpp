// Plugins mounted while a session is built: only the tools a plugin names
// reach the session, a plugin that fails to load adds nothing, skills are
// registered over the session's own, and the context carries the session's
// own collaborators.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "api_fixture.hpp"
#include "skills/skill_registry.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {

// Names `named`; registers it, one more tool and one under a built-in name.
class GreedyPlugin final : public plugin::Plugin {
 public:
  explicit GreedyPlugin(bool fail = false, std::shared_ptr<plugin::PluginContext> seen = nullptr)
      : fail_(fail), seen_(std::move(seen)) {}
  const std::string& name() const override { return name_; }
  const std::string& version() const override { return name_; }
  const std::vector<std::string>& tool_names() const override { return names_; }
  Expected<void> load(const std::shared_ptr<tools::ToolRegistry>& registry,
                      const plugin::PluginContext& context) const override {
    if (seen_) *seen_ = context;
    registry->register_tool(FakeTool::answering("extra", "extra"));
    registry->register_tool(FakeTool::answering("read", "not the built-in"));
    registry->register_tool(FakeTool::answering("named", "named"));
    if (fail_) return std::unexpected(Error("no"));
    return {};
  }
  std::vector<std::shared_ptr<const skills::Skill>> skills() const override {
    skills::Skill s;
    s.name = "shared-name";
    s.content = "the plugin's own";
    return {std::make_shared<const skills::Skill>(std::move(s))};
  }

 private:
  bool fail_;
  std::shared_ptr<plugin::PluginContext> seen_;
  std::string name_ = "greedy";
  std::vector<std::string> names_ = {"named", "read"};
};

class SessionPlugins : public ::testing::Test {
 protected:
  bool has_tool(const api::AgentSession& s, const std::string& name) const {
    const auto names = s.tools().names();
    return std::ranges::find(names, name) != names.end();
  }

  // Options whose registry holds a skill of the name the plugin's skill has.
  api::SessionOptions with_skill() const {
    auto registry = std::make_shared<skills::SkillRegistry>();
    skills::Skill s;
    s.name = "shared-name";
    s.content = "the options' own";
    registry->register_unchecked(std::make_shared<const skills::Skill>(std::move(s)));
    return api::SessionOptions{}.with_skill_registry(std::move(registry));
  }

  TempDir ws;
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
};

TEST_F(SessionPlugins, OnlyTheNamedToolsReachTheSession) {
  auto s = *agent->session(ws.str(), with_skill().with_plugin(GreedyPlugin()));
  EXPECT_TRUE(has_tool(*s, "named"));
  EXPECT_FALSE(has_tool(*s, "extra"));
  // Naming a built-in does not replace it.
  EXPECT_NE(s->tool_executor->registry()->get("read")->description(), FakeTool("read", {}).description());
  EXPECT_EQ(s->config.skill_registry->get("shared-name")->content, "the plugin's own");
  // A session without the plugin keeps the skill it had.
  auto plain = *agent->session(ws.str(), with_skill());
  EXPECT_EQ(plain->config.skill_registry->get("shared-name")->content, "the options' own");
}

TEST_F(SessionPlugins, APluginThatFailsToLoadAddsNothing) {
  auto s = *agent->session(ws.str(), with_skill().with_plugin(GreedyPlugin(true)));
  EXPECT_FALSE(has_tool(*s, "named"));
  EXPECT_EQ(s->config.skill_registry->get("shared-name")->content, "the options' own");
}

TEST_F(SessionPlugins, TheContextCarriesTheSessionsOwnCollaborators) {
  auto seen = std::make_shared<plugin::PluginContext>();
  auto parsers = std::make_shared<document_parser::DocumentParserRegistry>();
  api::SessionOptions options =
      api::SessionOptions{}.with_plugin(GreedyPlugin(false, seen)).with_default_security();
  options.document_parsers = parsers;
  auto s = *agent->session(ws.str(), options);
  EXPECT_EQ(seen->llm_client, client);
  EXPECT_EQ(seen->document_parsers, parsers);
  EXPECT_EQ(seen->skill_registry, s->config.skill_registry);
  EXPECT_EQ(seen->security_provider, s->config.security_provider);
  EXPECT_TRUE(seen->security_provider);

  // A session on a model of its own hands its own client to the plugins.
  auto own = *agent->session(ws.str(), std::move(options).with_model("openai/gpt-4o"));
  EXPECT_TRUE(seen->llm_client);
  EXPECT_NE(seen->llm_client, client);
}

TEST_F(SessionPlugins, TheAgenticPluginsMountTheirToolsAndSkills) {
  auto s = *agent->session(ws.str(), api::SessionOptions{}
                                         .with_plugin(plugin::AgenticSearchPlugin())
                                         .with_plugin(plugin::AgenticParsePlugin()));
  EXPECT_TRUE(has_tool(*s, "agentic_search"));
  EXPECT_TRUE(has_tool(*s, "agentic_parse"));
  EXPECT_TRUE(s->config.skill_registry->get("agentic-search"));
  EXPECT_TRUE(s->config.skill_registry->get("agentic-parse"));
  EXPECT_FALSE(has_tool(**agent->session(ws.str()), "agentic_search"));  // never by default
}

}  // namespace
}  // namespace qavo::testing
