/*
 * Builds the client that a configuration asks for. create_client_with_config settles the retry
 * policy, compares the provider name and leaves the rest to one builder per client family. The
 * with_ calls are made on a moved client and return it, so each step must assign the result back.
 * Most settings absent from the configuration are skipped, which leaves the client's own default
 * in force. Creation does not call check_client_config, so a caller who wants a bad thinking
 * budget caught must run it separately.
 */
#include "llm/factory.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

#include "llm/anthropic/client.hpp"
#include "llm/openai/client.hpp"
#include "llm/zhipu/client.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm {
namespace {

// Used both to pick the client and to check the budget, so the two agree on which names count.
// Case matters: "Claude" does not match.
bool speaks_anthropic(std::string_view provider) { return provider == "anthropic" || provider == "claude"; }

std::optional<std::chrono::milliseconds> idle_timeout(const LlmConfig& config) {
  if (!config.idle_timeout_ms) return std::nullopt;
  // The cap is 9223372036854 ms, the largest whole number of milliseconds that still fits a signed
  // 64-bit count once turned into nanoseconds. Without it, a huge setting could overflow in a
  // later conversion, and the largest unsigned value would become -1 ms in the cast.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      *config.idle_timeout_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000)));
}

// Empty in two cases, disabled and not set; disabling wins over a temperature that is set.
std::optional<float> applied_temperature(const LlmConfig& config) {
  if (config.disable_temperature) return std::nullopt;
  return config.temperature;
}

// Shared by the OpenAI-style and Zhipu clients, whose builders have the same shape.
template <class Client>
Client apply_common(Client client, const LlmConfig& config, const retry::RetryConfig& retry) {
  client = std::move(client).with_retry_config(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  // Passed on even when empty, unlike the optional settings around it, so the client is told that
  // there is no temperature.
  client = std::move(client).with_temperature(applied_temperature(config));
  if (config.max_tokens) client = std::move(client).with_max_tokens(config.max_tokens);
  if (auto limit = idle_timeout(config)) client = std::move(client).with_idle_timeout(*limit);
  return client;
}

std::shared_ptr<LlmClient> make_openai_style(const LlmConfig& config, const retry::RetryConfig& retry,
                                             std::shared_ptr<transport::HttpClient> http) {
  // The client carries the name as configured, such as "gpt" or an unrecognised one, not a fixed
  // "openai".
  OpenAiClient client =
      OpenAiClient(config.api_key, config.model, std::move(http)).with_provider_name(config.provider);
  client = apply_common(std::move(client), config, retry);
  return std::make_shared<OpenAiClient>(std::move(client));
}

std::shared_ptr<LlmClient> make_anthropic(const LlmConfig& config, const retry::RetryConfig& retry,
                                          std::shared_ptr<transport::HttpClient> http) {
  AnthropicClient client = AnthropicClient(config.api_key, config.model, std::move(http))
                               .with_provider_name(config.provider)
                               .with_retry_config(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (auto t = applied_temperature(config)) client = std::move(client).with_temperature(*t);
  // An empty applied_temperature cannot tell disabled from not set, so the flag is looked at
  // again: disabled removes the temperature, while not set leaves the client's default.
  if (config.disable_temperature) client = std::move(client).without_temperature();
  if (config.max_tokens) client = std::move(client).with_max_tokens(*config.max_tokens);
  if (config.thinking_budget) client = std::move(client).with_thinking_budget(*config.thinking_budget);
  if (auto limit = idle_timeout(config)) client = std::move(client).with_idle_timeout(*limit);
  return std::make_shared<AnthropicClient>(std::move(client));
}

// The provider's own floor for a thinking budget.
constexpr std::uint64_t kMinThinkingBudget = 1024;

}  // namespace

std::shared_ptr<LlmClient> create_client_with_config(const LlmConfig& config) {
  return create_client_with_config(config, nullptr);
}

std::shared_ptr<LlmClient> create_client_with_config(const LlmConfig& config,
                                                     std::shared_ptr<transport::HttpClient> http) {
  // Without a policy in the configuration, a default-constructed one is applied, so the clients
  // get a retry policy in either case.
  const retry::RetryConfig retry = config.retry_config.value_or(retry::RetryConfig{});
  const std::string_view provider = config.provider;
  if (provider == "openai" || provider == "gpt") return make_openai_style(config, retry, std::move(http));
  if (provider == "glm" || provider == "zhipu" || provider == "bigmodel") {
    ZhipuClient client =
        apply_common(ZhipuClient(config.api_key, config.model, std::move(http)), config, retry);
    return std::make_shared<ZhipuClient>(std::move(client));
  }
  if (speaks_anthropic(provider)) return make_anthropic(config, retry, std::move(http));
  // Misspelt and wrongly capitalised names end up here too; the log line is the only sign of it.
  trace::info("Using OpenAI-compatible client for provider '{}'", config.provider);
  return make_openai_style(config, retry, std::move(http));
}

Expected<void> check_client_config(const LlmConfig& config) {
  // Only the Anthropic client sends the budget; the others leave it out.
  if (!config.thinking_budget || !speaks_anthropic(config.provider)) return {};
  const std::uint64_t budget = *config.thinking_budget;
  // With no output limit set this is 8192, so budgets from 1024 to 8191 pass, while 1023 and 8192
  // are refused. With max_tokens at 1024 or less, no budget can pass.
  const std::uint64_t limit = config.max_tokens.value_or(anthropic::kDefaultMaxTokens);
  if (budget >= kMinThinkingBudget && budget < limit) return {};
  return std::unexpected(Error(fmt::format(
      "thinking budget {} for model '{}/{}' must be at least {} and below the output limit of {} tokens",
      budget, config.provider, config.model, kMinThinkingBudget, limit)));
}

}  // namespace qavo::llm
