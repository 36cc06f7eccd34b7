#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/code_config.hpp"

namespace qavo {
namespace {

constexpr const char* kProviders = R"(
thinking_budget = 2048

providers {
  name     = "anthropic"
  api_key  = "provider-key"
  base_url = "https://provider.example.test"
  models {
    id        = "reasoner"
    reasoning = true
    limit {
      output = 8000
    }
  }
  models {
    id          = "plain"
    api_key     = "model-key"
    base_url    = "https://model.example.test"
    temperature = false
  }
  models {
    id = "org/with/slashes"
  }
}

providers {
  name = "keyless"
  models {
    id = "m"
  }
}

providers {
  name = "anthropic"
  models {
    id      = "only-in-second"
    api_key = "k"
  }
}
)";

llm::LlmConfig expected(std::string provider, std::string model, std::string key,
                        std::optional<std::string> base_url) {
  llm::LlmConfig c(std::move(provider), std::move(model), std::move(key));
  c.base_url = std::move(base_url);
  return c;
}

TEST(LlmLookup, BuildsSettingsFromProviderAndModel) {
  auto config = CodeConfig::from_hcl(kProviders);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();

  llm::LlmConfig reasoner =
      expected("anthropic", "reasoner", "provider-key", "https://provider.example.test");
  reasoner.thinking_budget = 2048;
  reasoner.max_tokens = 8000;
  llm::LlmConfig plain = expected("anthropic", "plain", "model-key", "https://model.example.test");
  plain.disable_temperature = true;
  const llm::LlmConfig slashes =
      expected("anthropic", "org/with/slashes", "provider-key", "https://provider.example.test");

  struct Case {
    const char* provider;
    const char* model;
    std::optional<llm::LlmConfig> want;
  };
  const Case cases[] = {
      {"anthropic", "reasoner", reasoner},  // provider's key and URL; reasoning gets the budget
      {"anthropic", "plain", plain},        // the model's key and URL win
      {"anthropic", "org/with/slashes", slashes},
      {"anthropic", "missing", std::nullopt},
      {"anthropic", "only-in-second", std::nullopt},  // a later provider of the same name is not searched
      {"keyless", "m", std::nullopt},                 // no API key anywhere
      {"Anthropic", "reasoner", std::nullopt},        // names match exactly
      {"nobody", "m", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(config->llm_config(c.provider, c.model), c.want) << c.provider << "/" << c.model;
}

TEST(LlmLookup, DefaultModelIsSplitAtTheFirstSlash) {
  struct Case {
    std::optional<std::string> default_model;
    std::optional<std::string> model;  // the model id found, if any
  };
  const Case cases[] = {
      {"anthropic/reasoner", "reasoner"},
      {"anthropic/org/with/slashes", "org/with/slashes"},
      {"anthropic", std::nullopt},
      {"/reasoner", std::nullopt},
      {"anthropic/", std::nullopt},
      {"keyless/m", "m"},  // found, but without an API key there are no client settings
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto config = CodeConfig::from_hcl(kProviders);
    ASSERT_TRUE(config.has_value());
    config->default_model = c.default_model;
    auto pair = config->default_model_config();
    EXPECT_EQ(pair ? std::optional(pair->second.id) : std::nullopt, c.model)
        << c.default_model.value_or("(none)");
    auto llm = config->default_llm_config();
    const bool has_key = c.model && c.default_model != "keyless/m";
    EXPECT_EQ(llm.has_value(), has_key) << c.default_model.value_or("(none)");
    if (llm) {
      EXPECT_EQ(llm->model, *c.model);
    }
  }
}

TEST(LlmLookup, BudgetOnlyForReasoningModelsAndOnlyWhenSet) {
  auto config = CodeConfig::from_hcl(kProviders);
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->llm_config("anthropic", "plain")->thinking_budget.has_value());
  config->thinking_budget.reset();
  EXPECT_FALSE(config->llm_config("anthropic", "reasoner")->thinking_budget.has_value());
  // Limit output 0 (or no limit) leaves max_tokens empty; temperature left out keeps it enabled.
  const auto slashes = config->llm_config("anthropic", "org/with/slashes");
  EXPECT_FALSE(slashes->max_tokens.has_value());
  EXPECT_FALSE(slashes->disable_temperature);
  EXPECT_FALSE(slashes->retry_config.has_value());
  EXPECT_FALSE(slashes->temperature.has_value());
}

TEST(LlmLookup, TheIdleLimitReachesEveryModel) {
  auto config = CodeConfig::from_hcl(std::string("model_idle_timeout_ms = 1500\n") + kProviders);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->llm_config("anthropic", "reasoner")->idle_timeout_ms, 1500u);
  EXPECT_EQ(config->llm_config("anthropic", "plain")->idle_timeout_ms, 1500u);
  EXPECT_FALSE(CodeConfig::from_hcl(kProviders)->llm_config("anthropic", "plain")->idle_timeout_ms);
}

}  // namespace
}  // namespace qavo
