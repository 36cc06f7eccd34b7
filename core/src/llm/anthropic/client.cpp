#include "llm/anthropic/client.hpp"

#include <fmt/core.h>

#include <chrono>
#include <utility>

#include "llm/anthropic/reply.hpp"
#include "llm/anthropic/stream_reader.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/llm_telemetry.hpp"
#include "transport/default_http_client.hpp"

namespace qavo::llm {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The error of a status that is neither a success nor retryable: it names
// the URL and carries the provider's status and reply body.
retry::FatalMessage api_error(std::string url) {
  return [url = std::move(url)](const std::string& status, const std::string& body) {
    return Error(fmt::format("Anthropic API error at {} ({}): {}", url, status, body));
  };
}

// One attempt of each operation. Parameters by value: each attempt sends
// its own copy of the request.
rt::Task<retry::AttemptOutcome<std::string>> post_once(std::shared_ptr<transport::HttpClient> http,
                                                       retry::RetryConfig config, std::string url,
                                                       transport::HeaderPairs headers, json::Ordered body) {
  Expected<transport::HttpResponse> reply = co_await http->post(url, std::move(headers), std::move(body));
  co_return retry::classify_reply(config, std::move(reply), api_error(url));
}

rt::Task<retry::AttemptOutcome<transport::StreamingHttpResponse>> post_streaming_once(
    std::shared_ptr<transport::HttpClient> http, retry::RetryConfig config, std::string url,
    transport::HeaderPairs headers, json::Ordered body) {
  Expected<transport::StreamingHttpResponse> reply =
      co_await http->post_streaming(url, std::move(headers), std::move(body));
  co_return retry::classify_streaming_reply(config, std::move(reply), api_error(url));
}

}  // namespace

AnthropicClient::AnthropicClient(std::string api_key, std::string model)
    : api_key_(std::move(api_key)),
      base_url_(anthropic::kDefaultBaseUrl),
      provider_name_("anthropic"),
      retry_env_(retry::RetryEnv::system()),
      http_(transport::default_http_client()) {
  body_.model = std::move(model);
}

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
AnthropicClient AnthropicClient::with_thinking_budget(std::uint64_t budget) && {
  body_.thinking_budget = budget;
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

json::Value AnthropicClient::build_request(const std::vector<Message>& messages,
                                           const std::optional<std::string>& system,
                                           const std::vector<ToolDefinition>& tools) const {
  return anthropic::build_request(body_, messages, system, tools);
}

rt::Task<Expected<LlmResponse>> AnthropicClient::complete(const std::vector<Message>& messages,
                                                          const std::optional<std::string>& system,
                                                          const std::vector<ToolDefinition>& tools) {
  const Clock::time_point start = Clock::now();
  const std::string url = anthropic::messages_url(base_url_);
  const transport::HeaderPairs headers = anthropic::request_headers(api_key_);
  const json::Ordered body(build_request(messages, system, tools));
  // The client outlives the call (the caller awaits it), so the attempt may
  // borrow from this frame.
  auto attempt = [this, &url, &headers, &body] {
    return post_once(http_, retry_config_, url, headers, body);
  };
  retry::RetryConfig config = retry_config_;
  retry::RetryEnv env = retry_env_;
  Expected<std::string> text =
      co_await retry::with_retry<std::string>(std::move(config), std::move(attempt), std::move(env));
  if (!text) co_return std::unexpected(std::move(text).error());

  auto reply = json::from_text<anthropic::AnthropicResponse>(*text);
  if (!reply)
    co_return std::unexpected(Error(reply.error().to_string()).context("Failed to parse Anthropic response"));
  if (trace::enabled(trace::Level::Debug))
    trace::debug("Anthropic response: {}", anthropic::debug_string(*reply));

  const anthropic::ReplyOrigin origin{provider_name_, body_.model, url};
  LlmResponse response = anthropic::to_llm_response(std::move(*reply), origin, whole_ms_since(start));
  telemetry::record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                              response.usage.total_tokens, response.stop_reason);
  co_return response;
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> AnthropicClient::complete_streaming(
    const std::vector<Message>& messages, const std::optional<std::string>& system,
    const std::vector<ToolDefinition>& tools) {
  const Clock::time_point start = Clock::now();
  const std::string url = anthropic::messages_url(base_url_);
  const transport::HeaderPairs headers = anthropic::request_headers(api_key_);
  json::Value request = build_request(messages, system, tools);
  request["stream"] = true;
  const json::Ordered body(request);
  auto attempt = [this, &url, &headers, &body] {
    return post_streaming_once(http_, retry_config_, url, headers, body);
  };
  retry::RetryConfig config = retry_config_;
  retry::RetryEnv env = retry_env_;
  Expected<transport::StreamingHttpResponse> opened =
      co_await retry::with_retry<transport::StreamingHttpResponse>(std::move(config), std::move(attempt),
                                                                   std::move(env));
  if (!opened) co_return std::unexpected(std::move(opened).error());

  auto [tx, rx] = rt::channel<StreamEvent>(kStreamChannelCapacity);
  anthropic::StreamAssembler assembler(anthropic::StreamOrigin{{provider_name_, body_.model, url}, start});
  // The reader owns the body and the sending end: the call returns now, and
  // the stream lives until the body ends or nobody listens.
  rt::spawn(anthropic::read_stream(std::move(opened->byte_stream), std::move(tx), std::move(assembler)))
      .detach();
  co_return std::move(rx);
}

}  // namespace qavo::llm
