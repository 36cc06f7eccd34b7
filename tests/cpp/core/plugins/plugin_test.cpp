/*
 * Takes plugins through construction, reading their skills, loading and unloading. A load gets a
 * shared tool registry and a context carrying the model client, and adds the plugin's tool to the
 * registry, where the tests look it up by name. Skills are read from the plugin object itself and
 * go through names_of, so a comparison covers both names and order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/plugin.hpp"
#include "support/fake_llm_client.hpp"
#include "tools/registry.hpp"

namespace qavo::plugin {
namespace {

std::vector<std::string> names_of(const std::vector<std::shared_ptr<const skills::Skill>>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->name);
  return out;
}

std::string skill_text(const std::string& name) {
  return "---\nname: " + name + "\ndescription: d\n---\n# " + name + "\n";
}

TEST(Plugins, SkillPluginKeepsTheTextsThatParseInOrder) {
  // The middle text has no front matter and is dropped without an error, so three texts give two
  // skills.
  const SkillPlugin p("mine", "1.0.0", {skill_text("a"), "no front matter", skill_text("b")});
  EXPECT_EQ(names_of(p.skills()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.tool_names().empty());
  // Built afresh each time: new objects, the same content.
  const auto first = p.skills(), second = p.skills();
  // Compares the shared pointers, that is, addresses; the next line compares what they point to.
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(*first[0], *second[0]);
}

TEST(Plugins, AgenticPluginsRegisterTheirToolAndCarryTheirSkill) {
  auto registry = std::make_shared<tools::ToolRegistry>("/");
  PluginContext context;
  // The parse plugin's load fails without a client, as the last test shows.
  context.llm_client = std::make_shared<testing::FakeLlmClient>();
  const AgenticSearchPlugin search;
  const AgenticParsePlugin parse;
  ASSERT_TRUE(search.load(registry, context).has_value());
  ASSERT_TRUE(parse.load(registry, context).has_value());
  EXPECT_TRUE(registry->get("agentic_search"));
  EXPECT_TRUE(registry->get("agentic_parse"));
  EXPECT_EQ(names_of(search.skills()), std::vector<std::string>{"agentic-search"});
  EXPECT_EQ(names_of(parse.skills()), std::vector<std::string>{"agentic-parse"});
  EXPECT_EQ(search.version(), "1.5.7");
  EXPECT_EQ(parse.name(), "agentic-parse");

  // Both plugins share this registry, so unloading one has to leave the other's tool in place.
  search.unload(registry);
  EXPECT_FALSE(registry->get("agentic_search"));
  search.unload(registry);  // no longer there: nothing happens
  EXPECT_TRUE(registry->get("agentic_parse"));
}

TEST(Plugins, AgenticParseNeedsAModelClient) {
  auto registry = std::make_shared<tools::ToolRegistry>("/");
  const auto loaded = AgenticParsePlugin().load(registry, PluginContext{});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "agentic-parse plugin requires an LLM client in PluginContext");
  // A refused load leaves no tool behind in the registry.
  EXPECT_TRUE(registry->definitions().empty());
}

}  // namespace
}  // namespace qavo::plugin
