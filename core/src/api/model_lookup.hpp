#pragma once
// The model client that a "provider/model" text names in the agent's
// configuration: a session's model override, a resume's, and /model.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "config/code_config.hpp"
#include "error.hpp"
#include "llm/client.hpp"
#include "transport/http_client.hpp"

namespace qavo::api {

struct ModelLookup {
  std::optional<float> temperature = std::nullopt;  // applied when set
  std::optional<std::uint64_t> thinking_budget = std::nullopt;
  bool short_wording = false;  // resume words its errors without the example and " in config"
  // The transport whose connection pool the client shares; null: its own.
  std::shared_ptr<transport::HttpClient> http = nullptr;
};

// Split at the first "/" (the model id may hold more); fails with
// "model format must be 'provider/model' ..." or "provider '{}' or model
// '{}' not found in config" (also when the model has no API key).
Result<std::shared_ptr<llm::LlmClient>> client_for_model(const CodeConfig& config, std::string_view model,
                                                         const ModelLookup& how = {});

}  // namespace qavo::api
