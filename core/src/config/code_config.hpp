#pragma once
// CodeConfig: the agent's configuration, read from one HCL text. The text
// is parsed, converted into a JSON object with camelCase keys
// (hcl_to_json.hpp) and read by the strict readers of the records below;
// three lookups turn the provider and model settings into an LlmConfig.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/provider_config.hpp"
#include "config/search.hpp"
#include "error.hpp"
#include "llm/llm_config.hpp"
#include "mcp/config.hpp"
#include "memory/memory_config.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "session_lane_queue/queue_config.hpp"

namespace qavo {

// Kind of session storage; JSON "memory", "file", "custom".
enum class StorageBackend { Memory, File, Custom };
constexpr std::array<std::string_view, 3> json_names(StorageBackend) { return {"memory", "file", "custom"}; }

// A "provider/model" text cut at its first "/" (the model id may hold more).
struct ModelRef {
  std::string_view provider;
  std::string_view model;

  // Nothing when the text holds no "/".
  static std::optional<ModelRef> parse(std::string_view text);
};

// A configured provider and one of its models.
struct ConfiguredModel {
  const ProviderConfig& provider;
  const ModelConfig& model;
};

struct CodeConfig {
  std::optional<std::string> default_model;  // `defaultModel` / `default_model`: "provider/model"
  std::vector<ProviderConfig> providers;     // `providers`
  StorageBackend storage_backend = StorageBackend::File;  // `storageBackend`
  std::optional<std::filesystem::path> sessions_dir;      // `sessionsDir`
  std::optional<std::string> storage_url;                 // `storageUrl`
  std::vector<std::filesystem::path> skill_dirs;          // `skillDirs` / `skill_dirs`
  std::vector<std::filesystem::path> agent_dirs;          // `agentDirs` / `agent_dirs`
  std::optional<std::uint64_t> max_tool_rounds;           // `maxToolRounds` / `max_tool_rounds`
  std::optional<std::uint64_t> thinking_budget;           // `thinkingBudget` / `thinking_budget`
  std::optional<std::uint64_t> model_idle_timeout_ms;  // `modelIdleTimeoutMs`: longest silence of a provider
  std::optional<memory::MemoryConfig> memory;          // `memory`
  std::optional<session_lane_queue::SessionQueueConfig> queue;  // `queue`
  std::optional<SearchConfig> search;                           // `search`
  std::vector<mcp::McpServerConfig> mcp_servers;                // `mcpServers` / `mcp_servers`
  // Not a key: the variables env() names in the provider settings (the
  // model credentials), which the commands the agent runs do not inherit.
  std::vector<std::string> credential_env;

  // Reads the file as UTF-8 text and calls from_hcl. Errors are Config:
  // "Failed to read config file {path}: {io error}", or
  // "Failed to parse HCL config {path}: {display text of from_hcl's error}".
  static Result<CodeConfig> from_file(const std::filesystem::path& path);
  // Parses, converts and reads. Errors are Config: "Failed to parse HCL: {}"
  // or "Failed to deserialize HCL config: {}" with the reader's message and,
  // where it lies in the document, " at {path}"; secrets are masked in it.
  static Result<CodeConfig> from_hcl(std::string_view text);

  // The provider and model that `defaultModel` names ("provider/model", split
  // at the first "/"); nothing when absent, malformed or not configured.
  std::optional<std::pair<ProviderConfig, ModelConfig>> default_model_config() const;
  // The model-client settings of the default model; nothing as above, or
  // when neither the model nor its provider has an API key.
  std::optional<llm::LlmConfig> default_llm_config() const;
  // The first provider named `provider` and its first model `model`; only
  // that provider is searched, and nothing is found when it lacks the model.
  std::optional<ConfiguredModel> find_model(std::string_view provider, std::string_view model) const;
  // The model-client settings of the model that find_model finds; nothing
  // when not found or without an API key.
  std::optional<llm::LlmConfig> llm_config(std::string_view provider, std::string_view model) const;

  bool operator==(const CodeConfig&) const = default;
};

// Strict reader: no key required; aliases as listed; unknown keys ignored
// (with a warning); the nested settings read by their own readers.
json::Status read_json(json::In in, CodeConfig& c);

}  // namespace qavo
