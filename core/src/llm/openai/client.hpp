#pragma once
// The model client for providers that speak the OpenAI-style chat
// completions protocol: one POST of the model, the messages and the tool
// catalogue, answered whole or as a stream of server-sent events.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "retry/config.hpp"
#include "retry/retry.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm {

struct ProviderRequest;
struct StreamCall;
class BodyBuffers;
class FrontTexts;

class OpenAiClient final : public LlmClient {
 public:
  // The public OpenAI origin and the path appended to it.
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com";
  static constexpr std::string_view kDefaultChatCompletionsPath = "/v1/chat/completions";

  // The defaults: provider "openai", the public origin, the default retry
  // policy, no temperature and no output limit, a transport of its own.
  OpenAiClient(std::string api_key, std::string model);
  // The same over `http` (a transport of its own when null): a client made
  // for a shared transport builds no transport only to drop it.
  OpenAiClient(std::string api_key, std::string model, std::shared_ptr<transport::HttpClient> http);

  // Builders, for a client being set up (`OpenAiClient(k, m).with_...`).
  // The origin is stored through normalize_base_url.
  OpenAiClient with_base_url(std::string_view url) &&;
  // A path without a leading "/" gets one (so "" gives "/").
  OpenAiClient with_chat_completions_path(std::string_view path) &&;
  // The provider named in response metadata.
  OpenAiClient with_provider_name(std::string name) &&;
  OpenAiClient with_retry_config(retry::RetryConfig config) &&;
  // Absent sends no "temperature" key.
  OpenAiClient with_temperature(std::optional<float> temperature) &&;
  // Absent sends no "max_tokens" key.
  OpenAiClient with_max_tokens(std::optional<std::uint32_t> max_tokens) &&;
  // Replaces the transport (tests pass a scripted one).
  OpenAiClient with_http_client(std::shared_ptr<transport::HttpClient> http) &&;
  // How the retry loop waits and seeds its jitter; for tests.
  OpenAiClient with_retry_env(retry::RetryEnv env) &&;
  // The longest silence of the provider within one attempt (kDefaultIdleTimeout).
  OpenAiClient with_idle_timeout(std::chrono::milliseconds limit) &&;

  const std::string& provider_name() const { return provider_name_; }
  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& chat_completions_path() const { return chat_completions_path_; }
  // The request URL: the origin followed by the path.
  std::string url() const { return base_url_ + chat_completions_path_; }
  const retry::RetryConfig& retry_config() const { return retry_config_; }
  std::optional<float> temperature() const { return temperature_; }
  std::optional<std::uint32_t> max_tokens() const { return max_tokens_; }

  rt::Task<Expected<LlmResponse>> complete(MessageList messages, const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools) override;

  // The reader task gets copies of what it needs, so the client may go away
  // while a stream is still being read.
  rt::Task<Expected<rt::Receiver<StreamEvent>>> complete_streaming(
      MessageList messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools) override;
  // The same reply read in the caller's coroutine.
  rt::Task<Expected<void>> stream_into(MessageList messages, const std::optional<std::string>& system,
                                       const std::vector<ToolDefinition>& tools, StreamSink& sink) override;

 private:
  // `body` sent to url() with the bearer token and the retry policy.
  ProviderRequest request(std::string body) const;
  // A streamed call's request and the reader of its body.
  StreamCall stream_call(MessageList messages, const std::optional<std::string>& system,
                         const std::vector<ToolDefinition>& tools) const;

  std::optional<std::uint32_t> max_tokens_;
  std::string provider_name_ = "openai";
  std::string api_key_;  // sent as the bearer token only; never logged
  std::string model_;
  std::string base_url_;
  std::string chat_completions_path_;
  retry::RetryConfig retry_config_;
  retry::RetryEnv retry_env_ = retry::RetryEnv::system();
  std::optional<float> temperature_;
  std::chrono::milliseconds idle_timeout_ = kDefaultIdleTimeout;
  std::shared_ptr<transport::HttpClient> http_;
  std::shared_ptr<BodyBuffers> buffers_;  // shared by the client's copies
  std::shared_ptr<FrontTexts> fronts_;    // likewise
};

}  // namespace qavo::llm
