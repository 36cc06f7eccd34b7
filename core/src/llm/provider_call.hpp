#pragma once
// The call path every provider client shares: the request sent under the
// retry loop, each attempt classified by the shared rule; then the whole
// reply mapped, with its usage recorded on the caller's span, or the opened
// body read, by a task of its own that feeds the stream's channel or in the
// caller's coroutine to its sink.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "retry/config.hpp"
#include "retry/retry.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm {

// The spare request-body buffers of one client, kept with their capacity:
// a long conversation's body is large and a little larger every time, so a
// fresh buffer for each request would be fresh memory, page by page.
class BodyBuffers : public std::enable_shared_from_this<BodyBuffers> {
 public:
  BodyBuffers();
  // An empty text, with the capacity of one given back when there is one.
  std::string take();
  // `text` as a request's body. Its buffer comes back here once the last
  // holder lets go: the call and its retries, and a transfer still sending
  // it after the call has ended (a streamed reply, a cancelled call).
  transport::BodyText share(std::string text);
  // Keeps `body`'s buffer for a later request (a few, none very large).
  void give(std::string body);

 private:
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

// One request to a provider; every attempt sends it anew.
struct ProviderRequest {
  std::shared_ptr<transport::HttpClient> http;
  std::string url;
  transport::HeaderPairs headers;
  transport::BodyText body;  // compact JSON text
  retry::RetryConfig retry_config;
  retry::RetryEnv retry_env;
  // The provider's words for a status that is neither a success nor
  // retryable, written "<api_error> at <url> (<status>): <body>".
  std::string api_error;
  // Whether the transport failures of a waiting call also go to the debug log.
  bool log_transport_errors = false;
  // The longest silence of the provider within one attempt (kDefaultIdleTimeout).
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

// A successful waiting reply's body as the response, given the call's
// duration until the body arrived.
using ReplyMapper = std::function<Expected<LlmResponse>(std::string_view body, std::uint64_t duration_ms)>;

// The task that reads an opened body to a sink, which outlives it.
using StreamReaderStart = std::function<rt::Task<void>(transport::ByteStream body, StreamSink& sink)>;

// A waiting call begun at `start`: the mapped reply, or the retry loop's or
// the mapper's error as it is. An attempt whose reply is not whole within
// the idle limit is a transient failure, retried as a reset connection is.
rt::Task<Expected<LlmResponse>> call_waiting(ProviderRequest request,
                                             std::chrono::steady_clock::time_point start, ReplyMapper map);

// A streaming call: once the provider accepted the request, the receiving end
// of a channel of kStreamChannelCapacity items, fed by the task `start_reader`
// gives, which lives on until the body ends or nobody listens. A head that
// does not come within the idle limit fails the attempt as a transient
// failure; a body silent for that long ends with a "Stream error: " item.
rt::Task<Expected<rt::Receiver<StreamEvent>>> call_streaming(ProviderRequest request,
                                                             StreamReaderStart start_reader);

// A streaming call read in the caller's coroutine: once the provider
// accepted the request, `sink` is told so and given the items `read` hands
// it, under the same idle limit; the retry loop's error otherwise. The
// caller keeps `sink` alive until the task completes.
rt::Task<Expected<void>> call_streaming_into(ProviderRequest request, StreamReaderStart read,
                                             StreamSink& sink);

// A streaming call as a client prepares it: the request, and the reader of
// its body in the client's format.
struct StreamCall {
  ProviderRequest request;
  StreamReaderStart read;
};

inline rt::Task<Expected<rt::Receiver<StreamEvent>>> call_streaming(StreamCall call) {
  return call_streaming(std::move(call.request), std::move(call.read));
}
inline rt::Task<Expected<void>> call_streaming_into(StreamCall call, StreamSink& sink) {
  return call_streaming_into(std::move(call.request), std::move(call.read), sink);
}

}  // namespace qavo::llm
