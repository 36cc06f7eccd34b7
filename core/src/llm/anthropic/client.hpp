#pragma once
// The model client for providers that speak the Anthropic Messages
// protocol. Built once with its setters, then immutable: one client serves
// any number of concurrent calls.
//
//   auto client = std::make_shared<AnthropicClient>(
//       AnthropicClient(key, "model-name").with_base_url(url).with_max_tokens(4096));
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/anthropic/request.hpp"
#include "llm/client.hpp"
#include "retry/config.hpp"
#include "retry/retry.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm {

struct ProviderRequest;
struct StreamCall;
class BodyBuffers;

class AnthropicClient final : public LlmClient {
 public:
  // The public endpoint, provider name "anthropic", 8192 output tokens, no
  // temperature, no thinking budget, the default retry policy and a
  // transport of its own from default_http_client().
  AnthropicClient(std::string api_key, std::string model);
  // The same over `http` (a transport of its own when null): a client made
  // for a shared transport builds no transport only to drop it.
  AnthropicClient(std::string api_key, std::string model, std::shared_ptr<transport::HttpClient> http);

  // Each setter gives the client back with one setting replaced.
  // The endpoint origin, normalised (a trailing "/" or "/v1" is dropped).
  AnthropicClient with_base_url(std::string_view url) &&;
  // The name reported as the response metadata's provider.
  AnthropicClient with_provider_name(std::string name) &&;
  AnthropicClient with_retry_config(retry::RetryConfig config) &&;
  AnthropicClient with_temperature(float temperature) &&;
  AnthropicClient with_max_tokens(std::uint32_t max_tokens) &&;
  // Extended thinking with this token budget (the temperature is then 1.0).
  AnthropicClient with_thinking_budget(std::uint64_t budget) &&;
  // No temperature is sent, whatever the other settings say: for models
  // that refuse the key.
  AnthropicClient without_temperature() &&;
  // The transport; for tests and hosts with their own.
  AnthropicClient with_http_client(std::shared_ptr<transport::HttpClient> http) &&;
  // How the retry loop waits and seeds its jitter; for tests.
  AnthropicClient with_retry_env(retry::RetryEnv env) &&;
  // The longest silence of the provider within one attempt (kDefaultIdleTimeout).
  AnthropicClient with_idle_timeout(std::chrono::milliseconds limit) &&;

  const std::string& provider_name() const { return provider_name_; }
  const std::string& model() const { return body_.model; }
  const std::string& base_url() const { return base_url_; }

  // The request body both operations send, as its text (the streaming one
  // adds "stream").
  std::string build_request(const std::vector<Message>& messages, const std::optional<std::string>& system,
                            const std::vector<ToolDefinition>& tools) const;

  rt::Task<Expected<LlmResponse>> complete(MessageList messages, const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools) override;
  rt::Task<Expected<rt::Receiver<StreamEvent>>> complete_streaming(
      MessageList messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools) override;
  // The same reply read in the caller's coroutine.
  rt::Task<Expected<void>> stream_into(MessageList messages, const std::optional<std::string>& system,
                                       const std::vector<ToolDefinition>& tools, StreamSink& sink) override;

 private:
  // `body` sent to the messages URL with the client's headers and retry policy.
  ProviderRequest request(std::string body) const;
  // A streamed call's request and the reader of its body.
  StreamCall stream_call(MessageList messages, const std::optional<std::string>& system,
                         const std::vector<ToolDefinition>& tools) const;

  std::string api_key_;  // sent in a header only; never logged
  std::string base_url_;
  std::string provider_name_;
  anthropic::BodySettings body_;
  retry::RetryConfig retry_config_;
  retry::RetryEnv retry_env_;
  std::chrono::milliseconds idle_timeout_ = kDefaultIdleTimeout;
  std::shared_ptr<transport::HttpClient> http_;
  std::shared_ptr<BodyBuffers> buffers_;  // shared by the client's copies
};

}  // namespace qavo::llm
