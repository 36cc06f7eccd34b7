/*
 * Turns a conversation into one POST and hands it to the shared call helpers, to be answered whole
 * or as a stream. Both ways write the body into a buffer taken from buffers_, with fronts_ passed
 * along for the joined texts of shared fronts, and wrap it in request(). The request is then
 * paired with a mapper or reader that holds its own call info instead of pointing at the client.
 * The builders work on an expiring client: each sets one field and moves the whole client on.
 */
#include "llm/openai/client.hpp"

#include <chrono>
#include <utility>

#include "llm/front_texts.hpp"
#include "llm/openai/reply.hpp"
#include "llm/openai/request.hpp"
#include "llm/openai/stream_reader.hpp"
#include "llm/provider_call.hpp"
#include "transport/default_http_client.hpp"

namespace qavo::llm {

OpenAiClient::OpenAiClient(std::string api_key, std::string model)
    : OpenAiClient(std::move(api_key), std::move(model), nullptr) {}

// The body buffers and front texts are created here once and held by shared pointers, so a client
// moved through the builders, or copied later, goes on using the same ones.
OpenAiClient::OpenAiClient(std::string api_key, std::string model,
                           std::shared_ptr<transport::HttpClient> http)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(kDefaultBaseUrl),
      chat_completions_path_(kDefaultChatCompletionsPath),
      http_(http ? std::move(http) : transport::default_http_client()),
      buffers_(std::make_shared<BodyBuffers>()),
      fronts_(std::make_shared<FrontTexts>()) {}

OpenAiClient OpenAiClient::with_base_url(std::string_view url) && {
  base_url_ = transport::normalize_base_url(url);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_completions_path(std::string_view path) && {
  // url() joins origin and path with nothing between them, so the slash has to be ensured here:
  // "v1/chat" becomes "/v1/chat".
  chat_completions_path_ = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_provider_name(std::string name) && {
  provider_name_ = std::move(name);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_retry_config(retry::RetryConfig config) && {
  retry_config_ = std::move(config);
  return std::move(*this);
}

// An absent value clears a temperature set earlier.
OpenAiClient OpenAiClient::with_temperature(std::optional<float> temperature) && {
  temperature_ = temperature;
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_max_tokens(std::optional<std::uint32_t> max_tokens) && {
  max_tokens_ = max_tokens;
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_http_client(std::shared_ptr<transport::HttpClient> http) && {
  // Stored as given: the fallback to the default transport belongs to the constructor alone, so
  // `http` should not be null.
  http_ = std::move(http);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_retry_env(retry::RetryEnv env) && {
  retry_env_ = std::move(env);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_idle_timeout(std::chrono::milliseconds limit) && {
  idle_timeout_ = limit;
  return std::move(*this);
}

// The URL is put together at each call from the current origin and path. `body` is expected to be
// written in a buffer from buffers_->take(), and share() is the other half of that exchange.
ProviderRequest OpenAiClient::request(std::string body) const {
  return ProviderRequest{.http = http_,
                         .url = url(),
                         .headers = {{"Authorization", "Bearer " + api_key_}},
                         .body = buffers_->share(std::move(body)),
                         .retry_config = retry_config_,
                         .retry_env = retry_env_,
                         .api_error = "OpenAI API error",
                         .log_transport_errors = true,
                         .idle_timeout = idle_timeout_};
}

// Neither operation is a coroutine: each builds its request and mapper (or
// reader) at once, owned by the returned task, so the arguments are not
// needed after the call.
rt::Task<Expected<LlmResponse>> OpenAiClient::complete(MessageList messages,
                                                       const std::optional<std::string>& system,
                                                       const std::vector<ToolDefinition>& tools) {
  // Taken before the body is written, so a duration measured from it includes that work.
  const openai::SteadyTime start = std::chrono::steady_clock::now();
  // The last setting is false here and true in stream_call; the other three are the same in both.
  const openai::RequestSettings settings{model_, temperature_, max_tokens_, false};
  ProviderRequest call =
      request(openai::request_body(settings, messages, system, tools, buffers_->take(), fronts_.get()));
  // Must come before `call` is moved from below, because it reads call.url.
  openai::CallInfo info{provider_name_, model_, call.url};
  return call_waiting(std::move(call), start,
                      [info = std::move(info)](std::string_view body, std::uint64_t duration_ms) {
                        return openai::map_reply(body, info, duration_ms);
                      });
}

// Shared by both streaming operations, which differ only in who reads the reply. The reader
// captures the call info and the start time but not `this`, so it does not need the client. It
// builds a new StreamAssembler each time it runs and passes `info` without moving it, so no state
// carries over from one run to another.
StreamCall OpenAiClient::stream_call(MessageList messages, const std::optional<std::string>& system,
                                     const std::vector<ToolDefinition>& tools) const {
  const openai::SteadyTime start = std::chrono::steady_clock::now();
  const openai::RequestSettings settings{model_, temperature_, max_tokens_, true};
  ProviderRequest call =
      request(openai::request_body(settings, messages, system, tools, buffers_->take(), fronts_.get()));
  openai::CallInfo info{provider_name_, model_, call.url};
  return {std::move(call), [info = std::move(info), start](transport::ByteStream body, StreamSink& sink) {
            return openai::read_stream(std::move(body), sink, openai::StreamAssembler(info, start));
          }};
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> OpenAiClient::complete_streaming(
    MessageList messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools) {
  // stream_call has finished with the messages, system text and tools before call_streaming
  // begins; only the finished StreamCall goes on.
  return call_streaming(stream_call(messages, system, tools));
}

// Unlike the other arguments, `sink` is used while the reply is being read, so it must live until
// the returned task is done.
rt::Task<Expected<void>> OpenAiClient::stream_into(MessageList messages,
                                                   const std::optional<std::string>& system,
                                                   const std::vector<ToolDefinition>& tools,
                                                   StreamSink& sink) {
  return call_streaming_into(stream_call(messages, system, tools), sink);
}

}  // namespace qavo::llm
