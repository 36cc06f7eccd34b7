#include "llm/provider_call.hpp"

#include <fmt/core.h>

#include <utility>

#include "platform/ids/clock.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/log.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::llm {
namespace {

retry::FatalMessage api_error(const ProviderRequest& request) {
  return [words = request.api_error, url = request.url](const std::string& status, const std::string& body) {
    return Error(fmt::format("{} at {} ({}): {}", words, url, status, body));
  };
}

// One attempt of each operation. The request is borrowed from the call's
// frame, which awaits the retry loop; every attempt sends its one body.
rt::Task<retry::AttemptOutcome<std::string>> post_once(const ProviderRequest& request) {
  Expected<transport::HttpResponse> reply =
      co_await request.http->post(request.url, request.headers, request.body);
  // Transport errors may name hosts and proxies: kept to the debug log.
  if (!reply && request.log_transport_errors)
    trace::debug("[DEBUG] HTTP error: {}", reply.error().to_string());
  co_return retry::classify_reply(request.retry_config, std::move(reply), api_error(request));
}

rt::Task<retry::AttemptOutcome<transport::StreamingHttpResponse>> post_streaming_once(
    const ProviderRequest& request) {
  Expected<transport::StreamingHttpResponse> reply =
      co_await request.http->post_streaming(request.url, request.headers, request.body);
  co_return retry::classify_streaming_reply(request.retry_config, std::move(reply), api_error(request));
}

}  // namespace

rt::Task<Expected<LlmResponse>> call_waiting(ProviderRequest request,
                                             std::chrono::steady_clock::time_point start, ReplyMapper map) {
  auto attempt = [&request] { return post_once(request); };
  Expected<std::string> body =
      co_await retry::with_retry<std::string>(request.retry_config, std::move(attempt), request.retry_env);
  if (!body) co_return std::unexpected(std::move(body).error());

  Expected<LlmResponse> response = map(*body, ids::whole_millis(std::chrono::steady_clock::now() - start));
  if (!response) co_return response;
  telemetry::record_llm_usage(response->usage.prompt_tokens, response->usage.completion_tokens,
                              response->usage.total_tokens, response->stop_reason);
  co_return response;
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> call_streaming(ProviderRequest request,
                                                             StreamReaderStart start_reader) {
  auto attempt = [&request] { return post_streaming_once(request); };
  Expected<transport::StreamingHttpResponse> opened =
      co_await retry::with_retry<transport::StreamingHttpResponse>(request.retry_config, std::move(attempt),
                                                                   request.retry_env);
  if (!opened) co_return std::unexpected(std::move(opened).error());

  auto [tx, rx] = rt::channel<StreamEvent>(kStreamChannelCapacity);
  // The reader owns the body and the sending end: the call returns now, and
  // the stream lives until the body ends or nobody listens.
  rt::spawn(start_reader(std::move(opened->byte_stream), std::move(tx))).detach();
  co_return std::move(rx);
}

}  // namespace qavo::llm
