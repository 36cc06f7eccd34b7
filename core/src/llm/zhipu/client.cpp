/*
 * Adapts an OpenAI-style client by holding one configured instance and handing every call to it.
 * The public constructors set its provider name, origin and path once; each builder then moves
 * that instance out, changes one setting and wraps the result in a new object. Requests pass
 * straight through, so no state is kept here besides the wrapped client.
 */
#include "llm/zhipu/client.hpp"

#include <utility>

namespace qavo::llm {

ZhipuClient::ZhipuClient(std::string api_key, std::string model)
    : ZhipuClient(std::move(api_key), std::move(model), nullptr) {}

// The three settings are applied to a temporary before it is stored, so inner_ never exists here
// without them.
ZhipuClient::ZhipuClient(std::string api_key, std::string model, std::shared_ptr<transport::HttpClient> http)
    : inner_(OpenAiClient(std::move(api_key), std::move(model), std::move(http))
                 .with_provider_name("zhipu")
                 .with_base_url(kDefaultBaseUrl)
                 .with_chat_completions_path(kChatCompletionsPath)) {}

// Callable on an rvalue only, as it empties inner_: use the returned client, not the one it was
// called on. The private constructor takes the wrapped client as it is, so the name and path set
// at construction are not applied again over it.
ZhipuClient ZhipuClient::with_base_url(std::string_view url) && {
  return ZhipuClient(std::move(inner_).with_base_url(url));
}

ZhipuClient ZhipuClient::with_retry_config(retry::RetryConfig config) && {
  return ZhipuClient(std::move(inner_).with_retry_config(std::move(config)));
}

ZhipuClient ZhipuClient::with_temperature(std::optional<float> temperature) && {
  return ZhipuClient(std::move(inner_).with_temperature(temperature));
}

ZhipuClient ZhipuClient::with_max_tokens(std::optional<std::uint32_t> max_tokens) && {
  return ZhipuClient(std::move(inner_).with_max_tokens(max_tokens));
}

ZhipuClient ZhipuClient::with_http_client(std::shared_ptr<transport::HttpClient> http) && {
  return ZhipuClient(std::move(inner_).with_http_client(std::move(http)));
}

ZhipuClient ZhipuClient::with_idle_timeout(std::chrono::milliseconds limit) && {
  return ZhipuClient(std::move(inner_).with_idle_timeout(limit));
}

// Forwarded as they are: the wrapped client's task is returned unawaited.
rt::Task<Expected<LlmResponse>> ZhipuClient::complete(MessageList messages,
                                                      const std::optional<std::string>& system,
                                                      const std::vector<ToolDefinition>& tools) {
  // No coroutine frame is made here to hold copies, so `system` and `tools` reach the wrapped
  // client as the caller's own references.
  return inner_.complete(messages, system, tools);
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> ZhipuClient::complete_streaming(
    MessageList messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools) {
  return inner_.complete_streaming(messages, system, tools);
}

rt::Task<Expected<void>> ZhipuClient::stream_into(MessageList messages,
                                                  const std::optional<std::string>& system,
                                                  const std::vector<ToolDefinition>& tools,
                                                  StreamSink& sink) {
  // The wrapped client gets the caller's sink itself, so items reach it with no step in between.
  return inner_.stream_into(messages, system, tools, sink);
}

}  // namespace qavo::llm
