// Agent construction: how a configuration source is told apart (file or
// inline text, "~/" expansion, extensions) and each error text.
#include <gtest/gtest.h>

#include <string>

#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

struct SourceCase {
  const char* name;
  std::string source;                  // "{dir}" stands for the temporary directory
  std::optional<std::string> home;     // HOME; nullopt: unset
  std::optional<std::string> profile;  // USERPROFILE; nullopt: unset
  std::string error;                   // empty: the agent is built; else the error text's start
};

std::string fill(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  return text;
}

TEST(AgentCreate, SourceTable) {
  TempDir dir;
  dir.write("agent.hcl", kAgentHcl);
  dir.write("agent.json", kAgentHcl);  // read as HCL all the same
  dir.write("broken.hcl", "providers {");
  dir.write("nodefault.hcl", "providers {\n name = \"p\"\n api_key = \"k\"\n models {\n id = \"m\"\n }\n}\n");
  const std::string d = dir.str();
  const std::string kParse = "Failed to parse config as HCL string: Config error: Failed to parse HCL";
  const std::vector<SourceCase> cases = {
      {"hcl file", "{dir}/agent.hcl", "/nonexistent", std::nullopt, ""},
      {"json extension read as HCL", "{dir}/agent.json", "/nonexistent", std::nullopt, ""},
      {"inline text", kAgentHcl, "/nonexistent", std::nullopt, ""},
      {"home expanded from HOME", "~/agent.hcl", "{dir}", "/nonexistent", ""},
      {"USERPROFILE only without HOME", "~/agent.hcl", std::nullopt, "{dir}", ""},
      {"neither set keeps the tilde", "~/agent.hcl", std::nullopt, std::nullopt,
       "Config error: Config file not found: ~/agent.hcl"},
      {"missing file names the expanded path", "~/missing.hcl", "{dir}", std::nullopt,
       "Config error: Config file not found: {dir}/missing.hcl"},
      {"upper-case extension is inline text", "{dir}/agent.HCL", "{dir}", std::nullopt, kParse},
      {"a name that is only the extension is inline text", ".hcl", "{dir}", std::nullopt, kParse},
      {"a tilde with a user name is not expanded", "~user/agent.hcl", "{dir}", std::nullopt,
       "Config error: Config file not found: ~user/agent.hcl"},
      {"unparsable file", "{dir}/broken.hcl", "{dir}", std::nullopt,
       "Failed to load config: {dir}/broken.hcl: Config error: Failed to parse HCL config"},
      {"no default model", "{dir}/nodefault.hcl", "{dir}", std::nullopt,
       "default_model must be set in 'provider/model' format with a valid API key"},
      {"default model without a key",
       "default_model = \"p/m\"\nproviders {\n name = \"p\"\n models {\n id = \"m\"\n }\n}", "{dir}",
       std::nullopt, "default_model 'p/m' has no API key: give its provider or model an api_key"},
      {"a key from an unset variable names it",
       "default_model = \"p/m\"\nproviders {\n name = \"p\"\n api_key = env(\"QAVO_TEST_UNSET_KEY\")\n"
       " models {\n id = \"m\"\n }\n}",
       "{dir}", std::nullopt,
       "default_model 'p/m' has no API key: the environment variable QAVO_TEST_UNSET_KEY is not set"},
      {"a model the providers do not list",
       "default_model = \"p/other\"\nproviders {\n name = \"p\"\n api_key = \"k\"\n models {\n id = \"m\"\n "
       "}\n}",
       "{dir}", std::nullopt,
       "default_model 'p/other' is not in the configuration: no provider 'p' lists a model 'other'"},
      {"a default model out of format", "default_model = \"pm\"", "{dir}", std::nullopt,
       "default_model must be set in 'provider/model' format with a valid API key: 'pm' is not in that "
       "format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("HOME", c.home ? std::optional(fill(*c.home, d)) : std::nullopt);
    env.set("USERPROFILE", c.profile ? std::optional(fill(*c.profile, d)) : std::nullopt);
    auto agent = rt::block_on(api::Agent::create(fill(c.source, d)));
    if (c.error.empty()) {
      ASSERT_TRUE(agent.has_value()) << agent.error().to_string();
      EXPECT_EQ((*agent)->code_config().default_model, "anthropic/claude-sonnet");
      EXPECT_EQ((*agent)->config().max_tool_rounds, 7u);
    } else {
      ASSERT_FALSE(agent.has_value());
      EXPECT_TRUE(agent.error().to_string().starts_with(fill(c.error, d))) << agent.error().to_string();
    }
  }
}

TEST(AgentCreate, ErrorKinds) {
  auto missing = rt::block_on(api::Agent::create("/nonexistent/x.hcl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CodeError::Kind::Config);
  auto inline_bad = rt::block_on(api::Agent::create("not { valid"));
  ASSERT_FALSE(inline_bad.has_value());
  EXPECT_EQ(inline_bad.error().kind(), CodeError::Kind::Internal);
}

TEST(AgentCreate, BaseSettingsCarryTheBuiltInSkills) {
  auto agent = rt::block_on(api::Agent::create(kAgentHcl));
  ASSERT_TRUE(agent.has_value());
  ASSERT_NE((*agent)->config().skill_registry, nullptr);
  EXPECT_EQ((*agent)->config().skill_registry->all().size(),
            skills::SkillRegistry::with_builtins()->all().size());
  EXPECT_NE((*agent)->llm_client(), nullptr);
}

TEST(AgentCreate, ConfiguredSkillDirectoriesJoinTheBuiltIns) {
  TempDir dir;
  dir.write("skills/review.md", "---\ndescription: ours\n---\nReview our way.");
  dir.write("not-a-dir", "x");
  trace::CaptureSink logs;
  const std::string hcl = std::string(kAgentHcl) + "\nskill_dirs = [\"" + dir.str("missing") + "\", \"" +
                          dir.str("not-a-dir") + "\", \"" + dir.str("skills") + "\"]\n";
  auto agent = rt::block_on(api::Agent::create(hcl));
  ASSERT_TRUE(agent.has_value()) << agent.error().to_string();
  const auto& reg = (*agent)->config().skill_registry;
  EXPECT_EQ(reg->all().size(), 10u);
  ASSERT_TRUE(reg->get("review"));
  EXPECT_EQ(reg->get("review")->description, "ours");
  auto warned = logs.find("Failed to load skills from directory — skipping");
  ASSERT_EQ(warned.size(), 1u);  // the missing one is passed over silently
  EXPECT_EQ(std::get<std::string>(*warned[0].field("dir")), dir.str("not-a-dir"));
}

}  // namespace
}  // namespace qavo::testing
