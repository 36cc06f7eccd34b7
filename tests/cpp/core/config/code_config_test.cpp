#include "config/code_config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/hcl/parse.hpp"
#include "platform/json/read.hpp"
#include "platform/trace/capture.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qavo {
namespace {

namespace fs = std::filesystem;
namespace slq = session_lane_queue;

const fs::path kFixtures = QAVO_CONFIG_FIXTURES;

// The configuration that full.hcl and camel.hcl describe.
CodeConfig full_config() {
  CodeConfig c;
  c.default_model = "anthropic/claude-sonnet";
  c.storage_backend = StorageBackend::Memory;
  c.sessions_dir = "/var/lib/qavo/sessions";
  c.storage_url = "file:///var/lib/qavo/store";
  c.skill_dirs = {"./skills", "/opt/qavo/skills"};
  c.agent_dirs = {"./agents"};
  c.max_tool_rounds = 25;
  c.thinking_budget = 4096;

  ModelConfig sonnet;
  sonnet.id = "claude-sonnet";
  sonnet.name = "Claude Sonnet";
  sonnet.family = "claude";
  sonnet.attachment = true;
  sonnet.reasoning = true;
  sonnet.tool_call = false;
  sonnet.temperature = false;
  sonnet.release_date = "2025-02-24";
  sonnet.modalities = {{"text", "image"}, {"text"}};
  sonnet.cost = {3, 15.5, 0.3, 3.75};
  sonnet.limit = {200000, 64000};
  ModelConfig haiku;
  haiku.id = "claude-haiku";
  c.providers.push_back({"anthropic", "sk-ant-test", "https://anthropic.example.test", {sonnet, haiku}});
  ModelConfig gpt;
  gpt.id = "org/gpt-test";
  gpt.api_key = "sk-model-key";
  gpt.base_url = "http://127.0.0.1:9/v1";
  c.providers.push_back({"openai", std::nullopt, std::nullopt, {gpt}});

  memory::MemoryConfig m;
  m.relevance = {14, 0.6f, 0.4f};
  m.max_short_term = 50;
  m.max_working = 5;
  m.prune_policy = memory::PrunePolicy{30, 0.25f, 1000};
  m.prune_interval_secs = 600;
  c.memory = m;

  slq::SessionQueueConfig q;
  q.control_max_concurrency = 1;
  q.query_max_concurrency = 8;
  q.execute_max_concurrency = 3;
  q.generate_max_concurrency = 2;
  q.lane_handlers[slq::SessionLane::Query] = {slq::TaskHandlerMode::External, 5000};
  q.enable_dlq = true;
  q.dlq_max_size = 100;
  q.enable_metrics = true;
  q.enable_alerts = true;
  q.default_timeout_ms = 120000;
  q.storage_path = "/var/lib/qavo/queue";
  q.pressure_threshold = 50;
  q.lane_timeouts[slq::SessionLane::Execute] = 30000;
  q.retry_policy = slq::RetryPolicyConfig{"exponential", 5, 200, 50};
  q.rate_limit = slq::RateLimitConfig{"per_second", 10};
  q.priority_boost = slq::PriorityBoostConfig{"deadline", 1000};
  c.queue = q;

  SearchConfig s;
  s.timeout = 20;
  s.health = SearchHealthConfig{5, 120};
  s.engine["ddg"] = {true, 1.5, std::nullopt};
  s.engine["brave"] = {false, 1.0, 3};
  c.search = s;

  c.mcp_servers.push_back({"fs",
                           mcp::StdioTransport{"npx", {"-y", "server-fs"}},
                           true,
                           {{"FS_ROOT", "/srv/data"}, {"log-level", "debug"}},
                           std::nullopt,
                           30,
                           std::nullopt});
  mcp::OAuthConfig oauth{"https://auth.example.test/authorize",
                         "https://auth.example.test/token",
                         "qavo",
                         "oauth-secret",
                         {"tools.read"},
                         "http://127.0.0.1:8765/callback",
                         std::nullopt};
  c.mcp_servers.push_back({"remote",
                           mcp::StreamableHttpTransport{"https://mcp.example.test/mcp", {}},
                           false,
                           {},
                           oauth,
                           60,
                           std::nullopt});
  c.mcp_servers.push_back({"events",
                           mcp::HttpTransport{"https://sse.example.test/sse",
                                              {{"Authorization", "Bearer test-token"}, {"X-Trace_Id", "1"}}},
                           true,
                           {},
                           std::nullopt,
                           60,
                           std::nullopt});
  // Only the provider settings' variables: the tool server's secret is its own.
  c.credential_env = {"QAVO_TEST_ANTHROPIC_KEY"};
  return c;
}

class CodeConfigFile : public ::testing::Test {
 protected:
  test::ScopedEnv key_{"QAVO_TEST_ANTHROPIC_KEY", "sk-ant-test"};
  test::ScopedEnv secret_{"QAVO_TEST_OAUTH_SECRET", "oauth-secret"};
};

TEST_F(CodeConfigFile, ReadsEveryBlockInSnakeAndCamelCase) {
  const CodeConfig expected = full_config();
  for (const char* name : {"full.hcl", "camel.hcl"}) {
    trace::CaptureSink logs;
    auto got = CodeConfig::from_file(kFixtures / name);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().to_string();
    EXPECT_EQ(*got, expected) << name;
    // A configuration that says what it means is read without a word.
    for (const trace::LogRecord& r : logs.records()) ADD_FAILURE() << name << ": " << r.message;
  }
}

TEST_F(CodeConfigFile, UnsetVariablesMakeOptionalSettingsAbsent) {
  test::ScopedEnv no_key("QAVO_TEST_ANTHROPIC_KEY", std::nullopt);
  test::ScopedEnv no_secret("QAVO_TEST_OAUTH_SECRET", std::nullopt);
  auto got = CodeConfig::from_file(kFixtures / "full.hcl");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_FALSE(got->providers[0].api_key.has_value());
  ASSERT_TRUE(got->mcp_servers[1].oauth.has_value());
  EXPECT_FALSE(got->mcp_servers[1].oauth->client_secret.has_value());
}

TEST(CodeConfig, EnvOfAnUnsetVariableIsNull) {
  test::ScopedEnv unset("QAVO_TEST_UNSET", std::nullopt);
  trace::CaptureSink logs;
  auto got = CodeConfig::from_hcl("default_model = env(\"QAVO_TEST_UNSET\")");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_FALSE(got->default_model.has_value());
  EXPECT_EQ(logs.find("env(\"QAVO_TEST_UNSET\") is not set, returning null").size(), 1u);

  // Where the setting is required, null is the wrong type.
  got = CodeConfig::from_hcl("providers {\n name = env(\"QAVO_TEST_UNSET\")\n}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "Config error: Failed to deserialize HCL config: invalid type: null, expected a string at "
            "providers[0].name");
}

TEST(CodeConfig, EmptyTextGivesAllDefaults) {
  auto got = CodeConfig::from_hcl("");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, CodeConfig{});
  EXPECT_EQ(got->storage_backend, StorageBackend::File);
  EXPECT_FALSE(got->default_llm_config().has_value());
}

TEST(CodeConfig, ReadingErrorsHaveExactTexts) {
  test::ScopedEnv rounds("QAVO_TEST_ROUNDS", "20");
  struct Case {
    const char* hcl;
    const char* error;
  };
  const Case cases[] = {
      {"providers {\n api_key = \"k\"\n}",
       "Config error: Failed to deserialize HCL config: missing field `name` at providers[0]"},
      {"providers {\n name = \"p\"\n models {\n name = \"m\"\n }\n}",
       "Config error: Failed to deserialize HCL config: missing field `id` at providers[0].models[0]"},
      {"storage_backend = \"sqlite\"",
       "Config error: Failed to deserialize HCL config: unknown variant `sqlite`, expected one of `memory`, "
       "`file`, "
       "`custom` at storageBackend"},
      {"storage_backend = \"File\"",
       "Config error: Failed to deserialize HCL config: unknown variant `File`, expected one of `memory`, "
       "`file`, "
       "`custom` at storageBackend"},
      {"max_tool_rounds = -1",
       "Config error: Failed to deserialize HCL config: invalid value: integer `-1`, expected u64 at "
       "maxToolRounds"},
      {"max_tool_rounds = 1.5",
       "Config error: Failed to deserialize HCL config: invalid type: floating point `1.5`, expected u64 at "
       "maxToolRounds"},
      // env() yields text, which a number setting refuses; the value itself is masked.
      {"max_tool_rounds = env(\"QAVO_TEST_ROUNDS\")",
       "Config error: Failed to deserialize HCL config: invalid type: string <redacted>, expected u64 at "
       "maxToolRounds"},
      {"max_tool_rounds = var.rounds",
       "Config error: Failed to deserialize HCL config: invalid type: string \"var.rounds\", expected u64 at "
       "maxToolRounds"},
      {"default_model = 5",
       "Config error: Failed to deserialize HCL config: invalid type: integer `5`, expected a string at "
       "defaultModel"},
      {"providers = \"x\"",
       "Config error: Failed to deserialize HCL config: invalid type: string \"x\", expected a sequence at "
       "providers"},
      {"mcpServers {\n name = \"s\"\n}",
       "Config error: Failed to deserialize HCL config: invalid type: map, expected a sequence at "
       "mcpServers"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n limit {\n output = 4294967296\n }\n }\n}",
       "Config error: Failed to deserialize HCL config: invalid value: integer `4294967296`, expected u32 at "
       "providers[0].models[0].limit.output"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n cost {\n input = \"free\"\n }\n }\n}",
       "Config error: Failed to deserialize HCL config: invalid type: string \"free\", expected f64 at "
       "providers[0].models[0].cost.input"},
      {"providers {\n name = \"p\"\n models {\n id = \"m\"\n modalities = 1\n }\n}",
       "Config error: Failed to deserialize HCL config: invalid type: integer `1`, expected struct "
       "ModelModalities at "
       "providers[0].models[0].modalities"},
      {"memory = 5",
       "Config error: Failed to deserialize HCL config: invalid type: integer `5`, expected struct "
       "MemoryConfig at "
       "memory"},
      {"queue {\n lane_handlers {\n Query {\n mode = \"External\"\n timeout_ms = 5\n }\n }\n}",
       "Config error: Failed to deserialize HCL config: missing field `timeout_ms` at "
       "queue.laneHandlers.Query"},
      {"search {\n timeout = -1\n}",
       "Config error: Failed to deserialize HCL config: invalid value: integer `-1`, expected u64 at "
       "search.timeout"},
      {"mcp_servers {\n name = \"s\"\n}",
       "Config error: Failed to deserialize HCL config: missing field `transport` at mcpServers[0]"},
      {"mcp_servers {\n name = \"s\"\n transport = [\"stdio\"]\n}",
       "Config error: Failed to deserialize HCL config: transport must be a string or object at "
       "mcpServers[0].transport"},
      {"mcp_servers {\n name = \"s\"\n transport = { type = \"stdio\" }\n}",
       "Config error: Failed to deserialize HCL config: missing field `command` at mcpServers[0].transport"},
      {"skill_dirs = [\"a\", 1]",
       "Config error: Failed to deserialize HCL config: invalid type: integer `1`, expected path string at "
       "skillDirs[1]"},
  };
  for (const Case& c : cases) {
    auto got = CodeConfig::from_hcl(c.hcl);
    ASSERT_FALSE(got.has_value()) << c.hcl;
    EXPECT_EQ(got.error().kind(), CodeError::Kind::Config);
    EXPECT_EQ(got.error().to_string(), c.error) << c.hcl;
  }
}

TEST(CodeConfig, ParseErrorCarriesTheParsersMessage) {
  const std::string text = "providers {\n name = \n";
  auto parsed = hcl::parse(text);
  ASSERT_FALSE(parsed.has_value());
  auto got = CodeConfig::from_hcl(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Config error: Failed to parse HCL: " + parsed.error().to_string());
}

TEST(CodeConfig, SecretsNeverAppearInErrors) {
  test::ScopedEnv key("QAVO_TEST_KEY", "sk-live-0123456789");
  struct Case {
    const char* hcl;
    const char* error;
  };
  const Case cases[] = {
      {"storage_backend = env(\"QAVO_TEST_KEY\")",
       "Config error: Failed to deserialize HCL config: unknown variant `<redacted>`, expected one of "
       "`memory`, "
       "`file`, `custom` at storageBackend"},
      {"providers {\n name = \"p\"\n api_key = \"sk-inline-secret\"\n}\nthinking_budget = "
       "\"sk-inline-secret\"",
       "Config error: Failed to deserialize HCL config: invalid type: string <redacted>, expected u64 at "
       "thinkingBudget"},
  };
  for (const Case& c : cases) {
    auto got = CodeConfig::from_hcl(c.hcl);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(CodeConfig, JsonAliasesAndTheirDuplicates) {
  auto got = json::from_text<CodeConfig>(
      R"({"default_model": "a/b", "skill_dirs": ["s"], "agent_dirs": ["a"], "max_tool_rounds": 1,
          "thinking_budget": 2, "mcp_servers": []})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->default_model, "a/b");
  EXPECT_EQ(got->skill_dirs, std::vector<fs::path>{"s"});
  EXPECT_EQ(got->agent_dirs, std::vector<fs::path>{"a"});
  EXPECT_EQ(got->max_tool_rounds, 1u);
  EXPECT_EQ(got->thinking_budget, 2u);

  for (const char* text : {R"({"defaultModel": "a/b", "default_model": "c/d"})",
                           R"({"maxToolRounds": 1, "max_tool_rounds": 1})"}) {
    auto dup = json::from_text<CodeConfig>(text);
    ASSERT_FALSE(dup.has_value()) << text;
    EXPECT_TRUE(dup.error().message().starts_with("duplicate field `")) << dup.error().message();
  }
  EXPECT_EQ(json::from_text<CodeConfig>(R"({"defaultModel": "a", "default_model": "b"})").error().message(),
            "duplicate field `defaultModel`");
  // Null counts as absent for optional fields only.
  EXPECT_TRUE(json::from_text<CodeConfig>(R"({"defaultModel": null, "queue": null})").has_value());
  EXPECT_EQ(json::from_text<CodeConfig>(R"({"providers": null})").error().message(),
            "invalid type: null, expected a sequence");
}

TEST(CodeConfig, ObjectExpressionKeysAreKeptAsWritten) {
  trace::CaptureSink logs;
  auto got = CodeConfig::from_hcl(R"(providers = [{ name = "p", api_key = "k" }])");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // `api_key` is not a key of the provider record: it is ignored, and said so.
  EXPECT_FALSE(got->providers[0].api_key.has_value());
  const auto warned = logs.find("Ignoring unknown configuration key");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("record"), trace::Value(std::string("ProviderConfig")));
  EXPECT_EQ(*warned[0].field("key"), trace::Value(std::string("api_key")));
}

TEST(CodeConfigFromFile, ReportsThePathAndTheInnerError) {
  const testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  const fs::path bad = write("bad.hcl", "providers {\n api_key = \"k\"\n}\n");
  const fs::path broken = write("broken.json", "providers {\n");
  const fs::path binary = write("binary.hcl", "a = \"\xff\"\n");
  const fs::path missing = dir / "missing.hcl";

  auto got = CodeConfig::from_file(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "Config error: Failed to parse HCL config " + bad.string() +
                ": Config error: Failed to deserialize HCL config: missing field `name` at "
                "providers[0]");
  got = CodeConfig::from_file(broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().to_string().starts_with("Config error: Failed to parse HCL config " +
                                                  broken.string() + ": Config error: Failed to parse HCL: "))
      << got.error().to_string();
  got = CodeConfig::from_file(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Config error: Failed to read config file " + missing.string() +
                                         ": No such file or directory (os error 2)");
  got = CodeConfig::from_file(binary);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Config error: Failed to read config file " + binary.string() +
                                         ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qavo
