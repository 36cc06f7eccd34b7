#include "llm/factory.hpp"

#include <string_view>

#include "llm/anthropic/client.hpp"
#include "llm/openai/client.hpp"
#include "llm/zhipu/client.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm {
namespace {

std::optional<float> applied_temperature(const LlmConfig& config) {
  if (config.disable_temperature) return std::nullopt;
  return config.temperature;
}

// Shared by the OpenAI-style and Zhipu clients, whose builders have the same shape.
template <class Client>
Client apply_common(Client client, const LlmConfig& config, const retry::RetryConfig& retry) {
  client = std::move(client).with_retry_config(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  client = std::move(client).with_temperature(applied_temperature(config));
  if (config.max_tokens) client = std::move(client).with_max_tokens(config.max_tokens);
  return client;
}

std::shared_ptr<LlmClient> make_openai_style(const LlmConfig& config, const retry::RetryConfig& retry) {
  OpenAiClient client = OpenAiClient(config.api_key, config.model).with_provider_name(config.provider);
  return std::make_shared<OpenAiClient>(apply_common(std::move(client), config, retry));
}

std::shared_ptr<LlmClient> make_anthropic(const LlmConfig& config, const retry::RetryConfig& retry) {
  AnthropicClient client = AnthropicClient(config.api_key, config.model)
                               .with_provider_name(config.provider)
                               .with_retry_config(retry);
  if (config.base_url) client = std::move(client).with_base_url(*config.base_url);
  if (auto t = applied_temperature(config)) client = std::move(client).with_temperature(*t);
  if (config.disable_temperature) client = std::move(client).without_temperature();
  if (config.max_tokens) client = std::move(client).with_max_tokens(*config.max_tokens);
  if (config.thinking_budget) client = std::move(client).with_thinking_budget(*config.thinking_budget);
  return std::make_shared<AnthropicClient>(std::move(client));
}

}  // namespace

std::shared_ptr<LlmClient> create_client_with_config(const LlmConfig& config) {
  const retry::RetryConfig retry = config.retry_config.value_or(retry::RetryConfig{});
  const std::string_view provider = config.provider;
  if (provider == "openai" || provider == "gpt") return make_openai_style(config, retry);
  if (provider == "glm" || provider == "zhipu" || provider == "bigmodel") {
    return std::make_shared<ZhipuClient>(
        apply_common(ZhipuClient(config.api_key, config.model), config, retry));
  }
  if (provider == "anthropic" || provider == "claude") return make_anthropic(config, retry);
  trace::info("Using OpenAI-compatible client for provider '{}'", config.provider);
  return make_openai_style(config, retry);
}

}  // namespace qavo::llm
