#pragma once
// The Zhipu GLM client: the OpenAI-style client aimed at the Zhipu platform,
// reporting the provider "zhipu". Requests, replies, events and errors are
// those of OpenAiClient.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/openai/client.hpp"

namespace qavo::llm {

class ZhipuClient final : public LlmClient {
 public:
  // The public origin of the Zhipu platform and its chat path.
  static constexpr std::string_view kDefaultBaseUrl = "https://open.bigmodel.cn";
  static constexpr std::string_view kChatCompletionsPath = "/api/paas/v4/chat/completions";

  // The OpenAI-style defaults with provider "zhipu", the Zhipu origin and path.
  ZhipuClient(std::string api_key, std::string model);
  // The same on a transport of the caller's (none: the default transport).
  ZhipuClient(std::string api_key, std::string model, std::shared_ptr<transport::HttpClient> http);

  // Builders forwarded to the wrapped client; a new origin keeps the Zhipu
  // path.
  ZhipuClient with_base_url(std::string_view url) &&;
  ZhipuClient with_retry_config(retry::RetryConfig config) &&;
  ZhipuClient with_temperature(std::optional<float> temperature) &&;
  ZhipuClient with_max_tokens(std::optional<std::uint32_t> max_tokens) &&;
  ZhipuClient with_http_client(std::shared_ptr<transport::HttpClient> http) &&;
  ZhipuClient with_idle_timeout(std::chrono::milliseconds limit) &&;

  // The wrapped client, for reading its settings.
  const OpenAiClient& inner() const { return inner_; }

  rt::Task<Expected<LlmResponse>> complete(MessageList messages, const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools) override;
  rt::Task<Expected<rt::Receiver<StreamEvent>>> complete_streaming(
      MessageList messages, const std::optional<std::string>& system,
      const std::vector<ToolDefinition>& tools) override;
  rt::Task<Expected<void>> stream_into(MessageList messages, const std::optional<std::string>& system,
                                       const std::vector<ToolDefinition>& tools, StreamSink& sink) override;

 private:
  explicit ZhipuClient(OpenAiClient inner) : inner_(std::move(inner)) {}

  OpenAiClient inner_;
};

}  // namespace qavo::llm
