/*
 * Turns a conversation into a call to an Anthropic Messages endpoint and hands it to the provider
 * call helpers with the code that reads its reply. Both operations take the same path: the body
 * text is built from body_ and the conversation, request() joins it with the client's URL, headers
 * and retry settings, and an origin record (provider name, model, URL) travels with the mapper or
 * stream reader so the reply can be labelled. The setters run first, on a client nobody shares
 * yet; the calls afterwards only read the settings.
 */
#include "llm/anthropic/client.hpp"

#include <chrono>
#include <utility>

#include "llm/anthropic/reply.hpp"
#include "llm/anthropic/stream_reader.hpp"
#include "llm/provider_call.hpp"
#include "transport/default_http_client.hpp"

namespace qavo::llm {

AnthropicClient::AnthropicClient(std::string api_key, std::string model)
    : AnthropicClient(std::move(api_key), std::move(model), nullptr) {}

// The null test runs before the move in the chosen branch, so `http` is still intact when it is
// examined.
AnthropicClient::AnthropicClient(std::string api_key, std::string model,
                                 std::shared_ptr<transport::HttpClient> http)
    : api_key_(std::move(api_key)),
      base_url_(anthropic::kDefaultBaseUrl),
      provider_name_("anthropic"),
      retry_env_(retry::RetryEnv::system()),
      http_(http ? std::move(http) : transport::default_http_client()),
      buffers_(std::make_shared<BodyBuffers>()) {
  // The other body settings keep the defaults of BodySettings until a setter changes them.
  body_.model = std::move(model);
}

// The setters are callable on an rvalue only, so they chain on a temporary, while a named client
// must be passed through std::move. *this is an lvalue inside the body: without the std::move in
// the return the whole client would be copied at each link of the chain.
AnthropicClient AnthropicClient::with_base_url(std::string_view url) && {
  base_url_ = transport::normalize_base_url(url);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_provider_name(std::string name) && {
  provider_name_ = std::move(name);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_retry_config(retry::RetryConfig config) && {
  retry_config_ = std::move(config);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_temperature(float temperature) && {
  body_.temperature = temperature;
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_max_tokens(std::uint32_t max_tokens) && {
  body_.max_tokens = max_tokens;
  return std::move(*this);
}
// Records the budget alone; body_.temperature stays as it was set, and the two are reconciled when
// the body is built.
AnthropicClient AnthropicClient::with_thinking_budget(std::uint64_t budget) && {
  body_.thinking_budget = budget;
  return std::move(*this);
}
// A flag of its own instead of a cleared temperature: with_temperature does not reset it, so the
// order of the two setters does not matter.
AnthropicClient AnthropicClient::without_temperature() && {
  body_.temperature_disabled = true;
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_http_client(std::shared_ptr<transport::HttpClient> http) && {
  http_ = std::move(http);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_retry_env(retry::RetryEnv env) && {
  retry_env_ = std::move(env);
  return std::move(*this);
}
AnthropicClient AnthropicClient::with_idle_timeout(std::chrono::milliseconds limit) && {
  idle_timeout_ = limit;
  return std::move(*this);
}

// The finished text leaves with the caller here, whereas the call paths give theirs to
// buffers_->share() in request().
std::string AnthropicClient::build_request(const std::vector<Message>& messages,
                                           const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools) const {
  return anthropic::build_request(body_, messages, system, tools, /*stream=*/false, buffers_->take());
}

// Moves nothing but `body`: the client's own settings must survive, since later and concurrent
// calls read them too.
ProviderRequest AnthropicClient::request(std::string body) const {
  return ProviderRequest{.http = http_,
                         .url = anthropic::messages_url(base_url_),
                         .headers = anthropic::request_headers(api_key_),
                         .body = buffers_->share(std::move(body)),
                         .retry_config = retry_config_,
                         .retry_env = retry_env_,
                         .api_error = "Anthropic API error",
                         .idle_timeout = idle_timeout_};
}

// Neither operation is a coroutine: each builds its request and mapper (or
// reader) at once, owned by the returned task, so the arguments are not
// needed after the call.
rt::Task<Expected<LlmResponse>> AnthropicClient::complete(MessageList messages,
                                                          const std::optional<std::string>& system,
                                                          const std::vector<ToolDefinition>& tools) {
  // Taken before the body is built, so a duration counted from here includes that work.
  const auto start = std::chrono::steady_clock::now();
  ProviderRequest call =
      request(anthropic::build_request(body_, messages, system, tools, /*stream=*/false, buffers_->take()));
  // Must come before `call` is moved into the helper below, as it reads call.url.
  anthropic::ReplyOrigin origin{provider_name_, body_.model, call.url};
  return call_waiting(std::move(call), start,
                      [origin = std::move(origin)](std::string_view body, std::uint64_t duration_ms) {
                        return anthropic::map_reply(body, origin, duration_ms);
                      });
}

// Shared by complete_streaming and stream_into, which differ only in where the events go.
StreamCall AnthropicClient::stream_call(MessageList messages, const std::optional<std::string>& system,
                                        const std::vector<ToolDefinition>& tools) const {
  const auto start = std::chrono::steady_clock::now();
  ProviderRequest call =
      request(anthropic::build_request(body_, messages, system, tools, /*stream=*/true, buffers_->take()));
  anthropic::StreamOrigin origin{{provider_name_, body_.model, call.url}, start};
  // The assembler is made from a copy of `origin` on each invocation, so no state of one body is
  // carried into another. The reader captures no pointer to the client.
  return {std::move(call), [origin = std::move(origin)](transport::ByteStream body, StreamSink& sink) {
            return anthropic::read_stream(std::move(body), sink, anthropic::StreamAssembler(origin));
          }};
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> AnthropicClient::complete_streaming(
    MessageList messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools) {
  return call_streaming(stream_call(messages, system, tools));
}

// `sink` is passed on by reference: unlike the other arguments it must outlive the returned task,
// which writes to it while it runs.
rt::Task<Expected<void>> AnthropicClient::stream_into(MessageList messages,
                                                      const std::optional<std::string>& system,
                                                      const std::vector<ToolDefinition>& tools,
                                                      StreamSink& sink) {
  return call_streaming_into(stream_call(messages, system, tools), sink);
}

}  // namespace qavo::llm
