// The factory picks the client by the exact provider name and applies the
// settings; checked by what reaches the fake provider.
#include "llm/factory.hpp"

#include <gtest/gtest.h>

#include "llm/anthropic/client.hpp"
#include "llm/openai/client.hpp"
#include "llm/zhipu/client.hpp"
#include "platform/trace/capture.hpp"
#include "provider_support.hpp"
#include "support/fake_provider.hpp"

namespace qavo::llm {
namespace {

using testing_support::complete;
using testing_support::stream;

// Model and key are fixed, since the tests vary only the provider name and the address. The base
// URL points the client at the fake provider instead of the provider's own platform.
LlmConfig config_for(std::string provider, const std::string& url) {
  return LlmConfig(std::move(provider), "model-x", "secret-key").with_base_url(url);
}

// Each case sends one real request through the created client, so the choice is proved by the path
// that arrives and by the label in the reply, not by the client's type.
TEST(ClientFactory, ProviderNamesSelectTheProtocolAndLabelResponses) {
  struct Case {
    std::string provider;
    std::string path;      // where the request must arrive
    std::string reported;  // provider in the response metadata
  };
  const std::vector<Case> cases = {
      {"openai", "/v1/chat/completions", "openai"},
      {"gpt", "/v1/chat/completions", "gpt"},
      {"OpenAI", "/v1/chat/completions", "OpenAI"},  // no exact match: the fallback
      {"", "/v1/chat/completions", ""},
      {"glm", "/api/paas/v4/chat/completions", "zhipu"},
      {"bigmodel", "/api/paas/v4/chat/completions", "zhipu"},
      {"anthropic", "/v1/messages", "anthropic"},
      {"claude", "/v1/messages", "claude"},
  };
  testing::FakeProvider provider;
  for (const auto& c : cases) {
    // Clears what the previous case left, so that the single request counted below belongs to this
    // case.
    provider.reset();
    // Opened before the client is created and renewed per case, so the fallback message is caught
    // and not counted twice.
    trace::CaptureSink capture;
    // The base URL carries a trailing "/v1/" on purpose. The expected paths hold "/v1" once for
    // the OpenAI and Anthropic protocols and not at all for Zhipu, so "/v1/" must neither double
    // nor leak into "/api/paas/v4/chat/completions".
    auto client = create_client_with_config(config_for(c.provider, provider.url() + "/v1/"));
    auto reply = complete(*client);
    ASSERT_TRUE(reply) << c.provider << ": " << reply.error().to_string();
    ASSERT_TRUE(reply->meta);
    EXPECT_EQ(reply->meta->provider, c.reported) << c.provider;
    const auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], c.path) << c.provider;
    // The names matched exactly. "OpenAI" and the empty name are not among them: they still get a
    // working client, but exactly one message must report the fallback.
    const bool known = c.provider == "openai" || c.provider == "gpt" || c.provider == "glm" ||
                       c.provider == "bigmodel" || c.provider == "anthropic" || c.provider == "claude";
    EXPECT_EQ(capture.find("Using OpenAI-compatible client for provider '" + c.provider + "'").size(),
              known ? 0u : 1u)
        << c.provider;
  }
}

TEST(ClientFactory, ZhipuWithoutBaseUrlUsesItsPlatform) {
  auto client = create_client_with_config(LlmConfig("bigmodel", "glm-4", "k"));
  // The cast gives null if the factory chose another client. No request is sent here, because
  // without a base URL it would go to the real platform; the wrapped client's URL is read instead.
  auto* zhipu = dynamic_cast<ZhipuClient*>(client.get());
  ASSERT_NE(zhipu, nullptr);
  EXPECT_EQ(zhipu->inner().url(),
            std::string(ZhipuClient::kDefaultBaseUrl) + "/api/paas/v4/chat/completions");
  EXPECT_EQ(zhipu->inner().provider_name(), "zhipu");
}

// Checks the JSON body that arrives, for the ways temperature, its switch-off and a thinking
// budget combine.
TEST(ClientFactory, SamplingSettings) {
  testing::FakeProvider provider;
  struct Case {
    std::string provider;
    bool disable_temperature;
    bool thinking;
    // Empty means the key must be absent from the body, not sent as null or zero.
    std::optional<double> temperature;  // what the request carries
  };
  const std::vector<Case> cases = {
      {"openai", false, false, 0.5},        {"openai", true, false, std::nullopt},
      {"openai", false, true, 0.5},  // no thinking setting: the budget is ignored
      {"claude", false, false, 0.5},        {"claude", true, false, std::nullopt},
      {"claude", false, true, 1.0},          // thinking sends its own fixed temperature
      {"claude", true, true, std::nullopt},  // but not to a model that takes none
  };
  for (const auto& c : cases) {
    provider.reset();
    LlmConfig config = config_for(c.provider, provider.url());
    config.temperature = 0.5f;
    config.disable_temperature = c.disable_temperature;
    // Above the budget of 2048, as a thinking budget has to stay below the output limit. The same
    // number is expected back in the body for both protocols.
    config.max_tokens = 4096;
    if (c.thinking) config.thinking_budget = 2048;
    auto client = create_client_with_config(config);
    ASSERT_TRUE(complete(*client));
    const auto body = provider.requests().at(0)["body"];
    const std::string label =
        c.provider + (c.disable_temperature ? " disabled" : "") + (c.thinking ? " thinking" : "");
    EXPECT_EQ(body["max_tokens"], 4096) << label;
    // Needs both a budget and the Anthropic protocol: "openai" with a budget must send no
    // "thinking" key.
    EXPECT_EQ(body.contains("thinking"), c.thinking && c.provider == "claude") << label;
    if (c.temperature) {
      ASSERT_TRUE(body.contains("temperature")) << label;
      // The setting is a float and JSON yields a double, hence the tolerance.
      EXPECT_NEAR(body["temperature"].get<double>(), *c.temperature, 1e-6) << label;
    } else {
      EXPECT_FALSE(body.contains("temperature")) << label;
    }
  }
}

// Counts requests to see how many attempts a policy allows: the first call plus its retries.
TEST(ClientFactory, RetryPolicyComesFromTheSettings) {
  testing::FakeProvider provider;
  // retry-after keeps the waits short; every reply is a 429.
  const std::string busy = R"({"status": 429, "body": "busy", "headers": {"retry-after": "0.01"}})";
  // With no policy set, 4 requests are expected, one call and 3 retries. With max_retries 0 the
  // first 429 is final, so 1 request.
  for (const auto& [retries, attempts] :
       std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>>{{std::nullopt, 4}, {0u, 1}}) {
    provider.reset();
    // Five replies for at most four expected requests: one retry too many would still get a 429
    // and show up in the count.
    provider.script("[" + busy + "," + busy + "," + busy + "," + busy + "," + busy + "]");
    LlmConfig config = config_for("openai", provider.url());
    // Left unset in the first case, so that the client's own default is what gets measured.
    if (retries) {
      retry::RetryConfig policy;
      policy.max_retries = *retries;
      config.retry_config = policy;
    }
    auto client = create_client_with_config(config);
    // The 429 comes before any stream is open, so giving up shows as a failed call and not as an
    // error event.
    auto result = stream(*client);
    ASSERT_FALSE(result);
    EXPECT_EQ(provider.requests().size(), attempts);
  }
}

// A thinking budget the provider would refuse on every call is caught
// before any call: at least 1024, below the output limit (8192 by default).
TEST(CheckClientConfig, ThinkingBudgetsTheProviderRefuses) {
  struct Case {
    std::string provider;
    std::optional<std::uint64_t> budget;
    std::optional<std::uint32_t> max_tokens;
    bool usable;
  };
  // The pairs sit on both sides of each bound: 1023 and 1024, 8191 and 8192. The upper bound is
  // exclusive, so 4096 with max_tokens 4096 is refused, and it moves with max_tokens: 4096 passes
  // under 16000.
  const std::vector<Case> cases = {
      {"anthropic", std::nullopt, std::nullopt, true},
      {"anthropic", 1024, std::nullopt, true},
      {"anthropic", 8191, std::nullopt, true},
      {"claude", 1023, std::nullopt, false},
      {"anthropic", 0, std::nullopt, false},
      {"anthropic", 8192, std::nullopt, false},
      {"anthropic", 4096, 4096, false},
      {"anthropic", 4096, 16000, true},
      {"anthropic", 20000, 16000, false},
      // Only the Anthropic client sends a budget.
      {"openai", 10, std::nullopt, true},
  };
  for (const auto& c : cases) {
    LlmConfig config(c.provider, "m", "k");
    config.thinking_budget = c.budget;
    config.max_tokens = c.max_tokens;
    const auto checked = check_client_config(config);
    // An unset budget is printed as 0 in the label only; a budget set to 0 is a case of its own
    // and is refused.
    EXPECT_EQ(checked.has_value(), c.usable) << c.provider << " " << c.budget.value_or(0);
    if (!checked) {
      // The refusal must name the configured number, for example "thinking budget 1023", so the
      // user can find the setting.
      EXPECT_NE(checked.error().message().find("thinking budget " + std::to_string(*c.budget)),
                std::string::npos)
          << checked.error().message();
    }
  }
}

}  // namespace
}  // namespace qavo::llm
