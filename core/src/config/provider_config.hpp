#pragma once
// The providers of the configuration and their models: credentials and
// endpoints, capabilities, modalities, prices and token limits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/in.hpp"

namespace qavo {

struct ModelModalities {
  std::vector<std::string> input;   // `input`
  std::vector<std::string> output;  // `output`

  bool operator==(const ModelModalities&) const = default;
};

// Prices; any JSON number.
struct ModelCost {
  double input = 0;        // `input`
  double output = 0;       // `output`
  double cache_read = 0;   // `cacheRead`
  double cache_write = 0;  // `cacheWrite`

  bool operator==(const ModelCost&) const = default;
};

// Token limits; 0 means not set.
struct ModelLimit {
  std::uint32_t context = 0;  // `context`
  std::uint32_t output = 0;   // `output`

  bool operator==(const ModelLimit&) const = default;
};

struct ModelConfig {
  std::string id;                           // `id`, required: the identifier sent to the provider
  std::string name;                         // `name`: display name
  std::string family;                       // `family`
  std::optional<std::string> api_key;       // `apiKey`: wins over the provider's
  std::optional<std::string> base_url;      // `baseUrl`: wins over the provider's
  bool attachment = false;                  // `attachment`
  bool reasoning = false;                   // `reasoning`: receives the thinking budget
  bool tool_call = true;                    // `toolCall`
  bool temperature = true;                  // `temperature`: accepts a temperature setting
  std::optional<std::string> release_date;  // `releaseDate`, as written
  ModelModalities modalities;               // `modalities`
  ModelCost cost;                           // `cost`
  ModelLimit limit;                         // `limit`

  bool operator==(const ModelConfig&) const = default;
};

struct ProviderConfig {
  std::string name;                     // `name`, required: selects the client kind
  std::optional<std::string> api_key;   // `apiKey`: for all models of this provider
  std::optional<std::string> base_url;  // `baseUrl`
  std::vector<ModelConfig> models;      // `models`

  bool operator==(const ProviderConfig&) const = default;
};

// Strict readers (exact camelCase keys; unknown keys ignored with a warning).
json::Status read_json(json::In in, ModelModalities& m);
json::Status read_json(json::In in, ModelCost& c);
json::Status read_json(json::In in, ModelLimit& l);
json::Status read_json(json::In in, ModelConfig& m);
json::Status read_json(json::In in, ProviderConfig& p);

// Log forms with the API keys masked.
std::string debug(const ModelConfig& m);
std::string debug(const ProviderConfig& p);

}  // namespace qavo
