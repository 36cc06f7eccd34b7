#include "llm/openai/client.hpp"

#include <fmt/core.h>

#include <chrono>
#include <utility>

#include "llm/openai/reply.hpp"
#include "llm/openai/request.hpp"
#include "llm/openai/stream_assembler.hpp"
#include "platform/ids/clock.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/log.hpp"
#include "retry/retry.hpp"
#include "telemetry/llm_telemetry.hpp"
#include "transport/default_http_client.hpp"

namespace qavo::llm {
namespace {

using openai::SteadyTime;

// The client's message for a status that is neither success nor retryable;
// it carries the provider's status and reply text.
retry::FatalMessage api_error(std::string url) {
  return [url = std::move(url)](const std::string& status, const std::string& body) {
    return Error(fmt::format("OpenAI API error at {} ({}): {}", url, status, body));
  };
}

// One attempt of a waiting call. The parameters are copies: every attempt
// sends the same request anew.
rt::Task<retry::AttemptOutcome<std::string>> post_once(std::shared_ptr<transport::HttpClient> http,
                                                       std::string url, transport::HeaderPairs headers,
                                                       json::Ordered body, retry::RetryConfig config) {
  Expected<transport::HttpResponse> reply = co_await http->post(url, std::move(headers), std::move(body));
  // Transport errors may name hosts and proxies: kept to the debug log.
  if (!reply) trace::debug("[DEBUG] HTTP error: {}", reply.error().to_string());
  co_return retry::classify_reply(config, std::move(reply), api_error(url));
}

rt::Task<retry::AttemptOutcome<transport::StreamingHttpResponse>> post_streaming_once(
    std::shared_ptr<transport::HttpClient> http, std::string url, transport::HeaderPairs headers,
    json::Ordered body, retry::RetryConfig config) {
  Expected<transport::StreamingHttpResponse> reply =
      co_await http->post_streaming(url, std::move(headers), std::move(body));
  co_return retry::classify_streaming_reply(config, std::move(reply), api_error(url));
}

std::uint64_t elapsed_ms(SteadyTime since) {
  return ids::whole_millis(std::chrono::steady_clock::now() - since);
}

}  // namespace

OpenAiClient::OpenAiClient(std::string api_key, std::string model)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(kDefaultBaseUrl),
      chat_completions_path_(kDefaultChatCompletionsPath),
      http_(transport::default_http_client()) {}

OpenAiClient OpenAiClient::with_base_url(std::string_view url) && {
  base_url_ = transport::normalize_base_url(url);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_completions_path(std::string_view path) && {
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

OpenAiClient OpenAiClient::with_temperature(std::optional<float> temperature) && {
  temperature_ = temperature;
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_max_tokens(std::optional<std::uint32_t> max_tokens) && {
  max_tokens_ = max_tokens;
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_http_client(std::shared_ptr<transport::HttpClient> http) && {
  http_ = std::move(http);
  return std::move(*this);
}

transport::HeaderPairs OpenAiClient::headers() const { return {{"Authorization", "Bearer " + api_key_}}; }

rt::Task<Expected<LlmResponse>> OpenAiClient::complete(const std::vector<Message>& messages,
                                                       const std::optional<std::string>& system,
                                                       const std::vector<ToolDefinition>& tools) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const openai::RequestSettings settings{model_, temperature_, max_tokens_, false};
  json::Ordered body(openai::request_body(settings, messages, system, tools));
  std::string url = this->url();
  auto attempt = [http = http_, url, headers = headers(), body = std::move(body), config = retry_config_] {
    return post_once(http, url, headers, body, config);
  };
  retry::RetryConfig config = retry_config_;
  retry::RetryEnv env = retry::RetryEnv::system();
  Expected<std::string> reply =
      co_await retry::with_retry<std::string>(std::move(config), std::move(attempt), std::move(env));
  if (!reply) co_return std::unexpected(std::move(reply).error());

  const openai::CallInfo call{provider_name_, model_, std::move(url)};
  Expected<LlmResponse> response = openai::map_reply(*reply, call, elapsed_ms(start));
  if (!response) co_return response;
  telemetry::record_llm_usage(
      response->usage.prompt_tokens, response->usage.completion_tokens, response->usage.total_tokens,
      response->stop_reason ? std::optional<std::string_view>(*response->stop_reason) : std::nullopt);
  co_return response;
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> OpenAiClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools) {
  const SteadyTime start = std::chrono::steady_clock::now();
  const openai::RequestSettings settings{model_, temperature_, max_tokens_, true};
  json::Ordered body(openai::request_body(settings, messages, system, tools));
  std::string url = this->url();
  auto attempt = [http = http_, url, headers = headers(), body = std::move(body), config = retry_config_] {
    return post_streaming_once(http, url, headers, body, config);
  };
  retry::RetryConfig config = retry_config_;
  retry::RetryEnv env = retry::RetryEnv::system();
  Expected<transport::StreamingHttpResponse> response =
      co_await retry::with_retry<transport::StreamingHttpResponse>(std::move(config), std::move(attempt),
                                                                   std::move(env));
  if (!response) co_return std::unexpected(std::move(response).error());

  auto [sender, receiver] = rt::channel<StreamEvent>(kStreamChannelCapacity);
  openai::StreamAssembler assembler(openai::CallInfo{provider_name_, model_, std::move(url)}, start);
  // Detached: the task ends with the body, or as soon as the receiver is gone.
  rt::spawn(openai::read_stream(std::move(response->byte_stream), std::move(sender), std::move(assembler)));
  co_return std::move(receiver);
}

}  // namespace qavo::llm
