#include "llm/provider_call.hpp"

#include <fmt/core.h>

#include <utility>

#include "platform/ids/clock.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/log.hpp"
#include "platform/trace/span.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::llm {
namespace {

retry::FatalMessage api_error(const ProviderRequest& request) {
  return [words = request.api_error, url = request.url](const std::string& status, const std::string& body) {
    return Error(fmt::format("{} at {} ({}): {}", words, url, status, body));
  };
}

std::string silence_words(std::chrono::milliseconds limit) {
  return retry::format_delay_ms(static_cast<std::uint64_t>(limit.count()));
}

// An attempt the provider left without an answer: sent again, like a reset
// connection, since the next connection may fare better.
template <class T>
Expected<T> within_limit(std::expected<Expected<T>, rt::Elapsed> raced, std::chrono::milliseconds limit) {
  if (raced) return std::move(*raced);
  return std::unexpected(
      Error(fmt::format("No reply from the model provider within {}", silence_words(limit)))
          .with_retry(Error::Retry::transient));
}

// A streamed body that fails once it has been silent for the limit, so that
// a stalled provider cannot hold the run for ever. Read only by a task run
// under the limit (with_idle_limit): one deadline for the whole stream, where
// a timeout per read would start a race for every chunk.
class IdleLimitedSource final : public transport::ByteSource {
 public:
  IdleLimitedSource(transport::ByteStream inner, rt::IdleLimit idle, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), idle_(std::move(idle)), limit_(limit) {}

  rt::Task<std::optional<Expected<std::string>>> next() override {
    if (done_) co_return std::nullopt;
    auto chunk = co_await idle_.step(inner_.next());
    if (chunk) co_return std::move(*chunk);
    done_ = true;
    co_return Expected<std::string>(std::unexpected(
        Error(fmt::format("Stream error: the model provider sent nothing for {}", silence_words(limit_)))));
  }

 private:
  transport::ByteStream inner_;
  rt::IdleLimit idle_;
  std::chrono::milliseconds limit_;
  bool done_ = false;
};

// One attempt of each operation. The request is borrowed from the call's
// frame, which awaits the retry loop; every attempt sends its one body.
rt::Task<retry::AttemptOutcome<std::string>> post_once(const ProviderRequest& request) {
  Expected<transport::HttpResponse> reply =
      within_limit(co_await rt::timeout(request.idle_timeout,
                                        request.http->post(request.url, request.headers, request.body)),
                   request.idle_timeout);
  // Transport errors may name hosts and proxies: kept to the debug log.
  if (!reply && request.log_transport_errors)
    trace::debug("[DEBUG] HTTP error: {}", reply.error().to_string());
  co_return retry::classify_reply(request.retry_config, std::move(reply), api_error(request));
}

rt::Task<retry::AttemptOutcome<transport::StreamingHttpResponse>> post_streaming_once(
    const ProviderRequest& request) {
  Expected<transport::StreamingHttpResponse> reply = within_limit(
      co_await rt::timeout(request.idle_timeout,
                           request.http->post_streaming(request.url, request.headers, request.body)),
      request.idle_timeout);
  co_return retry::classify_streaming_reply(request.retry_config, std::move(reply), api_error(request));
}

// A stream's channel as the sink of its reader task.
class ChannelSink final : public StreamSink {
 public:
  explicit ChannelSink(rt::Sender<StreamEvent> tx) : tx_(std::move(tx)) {}
  rt::Task<bool> take(StreamEvent item) override {
    co_return (co_await tx_.send(std::move(item))).has_value();
  }

 private:
  rt::Sender<StreamEvent> tx_;
};

rt::Task<void> feed_channel(StreamReaderStart read, transport::ByteStream body, rt::Sender<StreamEvent> tx) {
  ChannelSink sink(std::move(tx));
  co_await read(std::move(body), sink);
}

// The opened body, silent for at most the request's idle limit.
transport::ByteStream idle_limited(transport::ByteStream body, const rt::IdleLimit& idle,
                                   std::chrono::milliseconds limit) {
  return transport::ByteStream(std::make_unique<IdleLimitedSource>(std::move(body), idle, limit));
}

rt::Task<Expected<transport::StreamingHttpResponse>> open_stream(ProviderRequest& request) {
  auto attempt = [&request] { return post_streaming_once(request); };
  Expected<transport::StreamingHttpResponse> opened =
      co_await retry::with_retry<transport::StreamingHttpResponse>(request.retry_config, std::move(attempt),
                                                                   request.retry_env);
  co_return opened;
}

}  // namespace

namespace {
constexpr std::size_t kSpareBodies = 2;              // one client's calls at a time, roughly
constexpr std::size_t kLargestSpareBody = 16 << 20;  // larger ones go back to the allocator

// Hands a body's buffer back to the client's spares once its last holder
// lets go, on whichever thread that is (a transfer's, at its end).
struct GiveBack {
  std::shared_ptr<BodyBuffers> to;
  void operator()(std::string* text) const noexcept {
    std::unique_ptr<std::string> owned(text);
    to->give(std::move(*owned));
  }
};
}  // namespace

BodyBuffers::BodyBuffers() {
  // give never allocates: it runs where the last holder lets go.
  spare_.reserve(kSpareBodies);
}

transport::BodyText BodyBuffers::share(std::string text) {
  return std::unique_ptr<std::string, GiveBack>(new std::string(std::move(text)),
                                                GiveBack{shared_from_this()});
}

std::string BodyBuffers::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::string out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

void BodyBuffers::give(std::string body) {
  if (body.capacity() > kLargestSpareBody) return;
  body.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kSpareBodies) spare_.push_back(std::move(body));
}

rt::Task<Expected<LlmResponse>> call_waiting(ProviderRequest request,
                                             std::chrono::steady_clock::time_point start, ReplyMapper map) {
  // The caller's span, taken on the caller's thread: the call may resume on
  // another one after any wait (the idle limit's race, the transport).
  const trace::Span caller = trace::current_span();
  auto attempt = [&request] { return post_once(request); };
  Expected<std::string> body =
      co_await retry::with_retry<std::string>(request.retry_config, std::move(attempt), request.retry_env);
  if (!body) co_return std::unexpected(std::move(body).error());

  Expected<LlmResponse> response = map(*body, ids::whole_millis(std::chrono::steady_clock::now() - start));
  if (!response) co_return response;
  {
    auto entered = caller.enter();
    telemetry::record_llm_usage(response->usage.prompt_tokens, response->usage.completion_tokens,
                                response->usage.total_tokens, response->stop_reason);
  }
  co_return response;
}

rt::Task<Expected<rt::Receiver<StreamEvent>>> call_streaming(ProviderRequest request,
                                                             StreamReaderStart start_reader) {
  Expected<transport::StreamingHttpResponse> opened = co_await open_stream(request);
  if (!opened) co_return std::unexpected(std::move(opened).error());

  auto [tx, rx] = rt::channel<StreamEvent>(kStreamChannelCapacity);
  // The reader owns the body and the sending end: the call returns now, and
  // the stream lives until the body ends or nobody listens.
  rt::IdleLimit idle(request.idle_timeout);
  auto body = idle_limited(std::move(opened->byte_stream), idle, request.idle_timeout);
  rt::spawn(rt::with_idle_limit(idle, feed_channel(std::move(start_reader), std::move(body), std::move(tx))))
      .detach();
  co_return std::move(rx);
}

rt::Task<Expected<void>> call_streaming_into(ProviderRequest request, StreamReaderStart read,
                                             StreamSink& sink) {
  Expected<transport::StreamingHttpResponse> opened = co_await open_stream(request);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  sink.opened();
  rt::IdleLimit idle(request.idle_timeout);
  auto body = idle_limited(std::move(opened->byte_stream), idle, request.idle_timeout);
  co_await rt::with_idle_limit(idle, read(std::move(body), sink));
  co_return Expected<void>();
}

}  // namespace qavo::llm
