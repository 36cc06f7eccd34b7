#pragma once
// The settings of one model client: which provider and model, the
// credential, and the optional settings the client factory applies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "retry/config.hpp"

namespace qavo::llm {

struct LlmConfig {
  // The three texts copied; every optional setting absent.
  LlmConfig(std::string provider, std::string model, std::string api_key)
      : provider(std::move(provider)), model(std::move(model)), api_key(std::move(api_key)) {}

  // The same settings with `base_url` set to `url` as given.
  LlmConfig with_base_url(std::string url) &&;
  LlmConfig with_base_url(std::string url) const&;

  std::string provider;                            // selects the client kind
  std::string model;                               // model name sent to the provider
  std::string api_key;                             // credential: never logged, see debug()
  std::optional<std::string> base_url;             // endpoint origin replacing the client's default
  std::optional<retry::RetryConfig> retry_config;  // absent: the defaults
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;       // output limit
  std::optional<std::uint64_t> thinking_budget;  // extended-thinking budget (Anthropic client only)
  bool disable_temperature = false;              // set: temperature is not applied
  std::optional<std::uint64_t> idle_timeout_ms;  // longest silence of the provider; absent: the default

  bool operator==(const LlmConfig&) const = default;
};

// The log form, with the API key masked: LlmConfig { provider: "openai", ... }.
std::string debug(const LlmConfig& config);

}  // namespace qavo::llm
