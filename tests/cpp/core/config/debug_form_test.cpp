#include <gtest/gtest.h>

#include <string>

#include "config/provider_config.hpp"
#include "llm/llm_config.hpp"

namespace qavo {
namespace {

TEST(DebugForms, MaskApiKeys) {
  llm::LlmConfig c = llm::LlmConfig("openai", "gpt", "sk-secret-1").with_base_url("http://127.0.0.1:1");
  c.max_tokens = 10;
  c.retry_config = retry::RetryConfig{};
  EXPECT_EQ(
      debug(c),
      "LlmConfig { provider: \"openai\", model: \"gpt\", api_key: <redacted>, base_url: "
      "Some(\"http://127.0.0.1:1\"), retry_config: Some(RetryConfig { max_retries: 3, base_delay_ms: 1000, "
      "max_delay_ms: 30000, retryable_status_codes: [429, 500, 502, 503, 529] }), temperature: None, "
      "max_tokens: Some(10), thinking_budget: None, disable_temperature: false, idle_timeout_ms: None }");

  ModelConfig m;
  m.id = "m";
  m.api_key = "sk-secret-2";
  const ProviderConfig p{"p", "sk-secret-3", std::nullopt, {m}};
  const std::string text = debug(p);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_TRUE(
      text.starts_with("ProviderConfig { name: \"p\", api_key: Some(<redacted>), base_url: None, models: "
                       "[ModelConfig { id: \"m\", name: \"\", family: \"\", api_key: Some(<redacted>)"))
      << text;
}

TEST(RetryConfig, DefaultsAndRetryableStatuses) {
  const retry::RetryConfig c;
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_EQ(c.base_delay_ms, 1000u);
  EXPECT_EQ(c.max_delay_ms, 30000u);
  EXPECT_EQ(c.retryable_status_codes, (std::vector<std::uint16_t>{429, 500, 502, 503, 529}));
  for (std::uint16_t s : {429, 500, 502, 503, 529}) EXPECT_TRUE(c.is_retryable_status(s)) << s;
  for (std::uint16_t s : {200, 400, 401, 501, 504}) EXPECT_FALSE(c.is_retryable_status(s)) << s;
}

}  // namespace
}  // namespace qavo
