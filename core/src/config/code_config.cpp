/*
 * Turns HCL configuration text into a CodeConfig and answers which model settings to use. Loading
 * runs from file to checked UTF-8 text, to an HCL body, to a JSON document, to the typed fields,
 * and each failure comes back as a config error. Model queries find a provider and model pair by
 * name, then merge the two entries with the session-wide thinking budget and idle timeout into one
 * LlmConfig.
 */
#include "config/code_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/document_read.hpp"
#include "config/hcl_to_json.hpp"
#include "platform/hcl/parse.hpp"
#include "platform/json/config_reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/secrets.hpp"
#include "platform/text/utf8.hpp"

namespace qavo {
namespace {

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const IoError err = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a multi-byte character may lie across two reads.
  if (!text::is_valid_utf8(text))
    return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
  return text;
}

// Settings of the model entry win over those of its provider. Without an API key in either there
// is no usable configuration, hence nullopt.
std::optional<llm::LlmConfig> build_llm_config(const ProviderConfig& p, const ModelConfig& m,
                                               std::optional<std::uint64_t> thinking_budget,
                                               std::optional<std::uint64_t> idle_timeout_ms) {
  const std::optional<std::string>& api_key = m.api_key ? m.api_key : p.api_key;
  if (!api_key) return std::nullopt;
  llm::LlmConfig c(p.name, m.id, *api_key);
  if (const auto& base_url = m.base_url ? m.base_url : p.base_url) c = std::move(c).with_base_url(*base_url);
  // The budget is session-wide, so it is held back from models not marked as reasoning.
  if (m.reasoning && thinking_budget) c.thinking_budget = thinking_budget;
  // An output limit of 0 counts as not given and leaves max_tokens as LlmConfig set it up.
  if (m.limit.output != 0) c.max_tokens = m.limit.output;
  if (!m.temperature) c.disable_temperature = true;
  c.idle_timeout_ms = idle_timeout_ms;
  return c;
}

}  // namespace

json::Status read_json(json::In in, CodeConfig& c) {
  // Where two names are listed, the camelCase and the snake_case spelling lead to the same field.
  return json::ConfigReader(in, "struct CodeConfig")
      .optional({"defaultModel", "default_model"}, c.default_model)
      .defaulted("providers", c.providers)
      .defaulted("storageBackend", c.storage_backend)
      .optional("sessionsDir", c.sessions_dir)
      .optional("storageUrl", c.storage_url)
      .defaulted({"skillDirs", "skill_dirs"}, c.skill_dirs)
      .defaulted({"agentDirs", "agent_dirs"}, c.agent_dirs)
      .optional({"maxToolRounds", "max_tool_rounds"}, c.max_tool_rounds)
      .optional({"thinkingBudget", "thinking_budget"}, c.thinking_budget)
      .optional({"modelIdleTimeoutMs", "model_idle_timeout_ms"}, c.model_idle_timeout_ms)
      .optional("memory", c.memory)
      .optional("queue", c.queue)
      .optional("search", c.search)
      .defaulted({"mcpServers", "mcp_servers"}, c.mcp_servers)
      .read();
}

Result<CodeConfig> CodeConfig::from_hcl(std::string_view text) {
  auto body = hcl::parse(text);
  if (!body) return std::unexpected(CodeError::config("Failed to parse HCL: " + body.error().to_string()));

  // Filled during the conversion and needed only if reading the document fails, when the error
  // text is redacted with it.
  std::vector<std::string> secrets;
  const json::Value doc = hcl_body_to_json_inner(*body, false, &secrets);
  auto config = config::read_document<CodeConfig>(doc);
  if (config) {
    // Taken from the HCL body rather than from the converted document.
    config->credential_env = env_names_under(*body, "providers");
    return std::move(*config);
  }
  // A secret put where it does not belong would be quoted by the message.
  json::collect_secret_values(doc, secrets);
  return std::unexpected(CodeError::config("Failed to deserialize HCL config: " +
                                           json::redact(std::move(config).error(), secrets)));
}

Result<CodeConfig> CodeConfig::from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text)
    return std::unexpected(
        CodeError::config("Failed to read config file " + path.string() + ": " + text.error().to_string()));
  // An error from the text gets the path added here, since from_hcl does not know which file it
  // came from.
  auto config = from_hcl(*text);
  if (!config)
    return std::unexpected(
        CodeError::config("Failed to parse HCL config " + path.string() + ": " + config.error().to_string()));
  return config;
}

// Splits at the first slash only, so a model id may hold more of them: "a/b/c" gives provider "a"
// and model "b/c". Text without a slash is no reference; an empty part on either side is let
// through.
std::optional<ModelRef> ModelRef::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return ModelRef{text.substr(0, slash), text.substr(slash + 1)};
}

// The first provider of the name decides: if it lacks the model, the search ends there, and a
// later entry of the same provider name is not looked at. Both names must match exactly.
std::optional<ConfiguredModel> CodeConfig::find_model(std::string_view provider,
                                                      std::string_view model) const {
  for (const ProviderConfig& p : providers) {
    if (p.name != provider) continue;
    for (const ModelConfig& m : p.models)
      if (m.id == model) return ConfiguredModel{p, m};
    return std::nullopt;
  }
  return std::nullopt;
}

// Gives nullopt alike for a default model that is unset, has no slash or names no configured
// entry, so callers can't tell these apart.
std::optional<std::pair<ProviderConfig, ModelConfig>> CodeConfig::default_model_config() const {
  if (!default_model) return std::nullopt;
  const auto ref = ModelRef::parse(*default_model);
  if (!ref) return std::nullopt;
  const auto found = find_model(ref->provider, ref->model);
  if (!found) return std::nullopt;
  return std::pair{found->provider, found->model};
}

std::optional<llm::LlmConfig> CodeConfig::default_llm_config() const {
  auto pair = default_model_config();
  if (!pair) return std::nullopt;
  return build_llm_config(pair->first, pair->second, thinking_budget, model_idle_timeout_ms);
}

// Takes the names from the caller instead of default_model, and ends in the same build step as
// default_llm_config. The result is nullopt for an unknown pair and also for a known one without
// an API key.
std::optional<llm::LlmConfig> CodeConfig::llm_config(std::string_view provider,
                                                     std::string_view model) const {
  const auto found = find_model(provider, model);
  if (!found) return std::nullopt;
  return build_llm_config(found->provider, found->model, thinking_budget, model_idle_timeout_ms);
}

}  // namespace qavo
