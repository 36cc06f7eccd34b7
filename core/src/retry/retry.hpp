#pragma once
// The retry loop every model call runs its HTTP request under: a reply with
// a retryable status, or a connection refused or reset on the way, is sent
// again after an exponential, jittered backoff (or the server's own wait);
// other transport failures are not retried. What the loop gives up on, and a
// request the provider refused as such (a 4xx other than 408, 409 and 429),
// comes back marked Error::Retry::final: no other layer should repeat it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"
#include "retry/config.hpp"
#include "transport/http_client.hpp"

namespace qavo::retry {

// What one attempt gives the loop.
template <class T>
struct Success {
  T value;
};
struct Retryable {
  std::uint16_t status = 0;  // 0 for a transport failure
  std::string body;
  std::optional<std::chrono::nanoseconds> retry_after;  // the server's own wait, when it named one
  std::optional<Error> failure = std::nullopt;          // the transport failure, when no reply came
};
struct Fatal {
  Error error;
};
template <class T>
using AttemptOutcome = std::variant<Success<T>, Retryable, Fatal>;

// A `retry-after` value, trimmed, read as a decimal number of seconds or as
// an HTTP date (the time from `now` until then); only a wait above 0 and at
// most 300 seconds gives a duration.
std::optional<std::chrono::nanoseconds> parse_retry_after(
    const std::optional<std::string>& value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// A `retry-after-ms` value read as a decimal number of milliseconds, with
// the same bounds.
std::optional<std::chrono::nanoseconds> parse_retry_after_ms(const std::optional<std::string>& value);
// The server's wait: `retry-after-ms` when it gives one, else `retry-after`.
std::optional<std::chrono::nanoseconds> server_wait(const std::optional<std::string>& retry_after,
                                                    const std::optional<std::string>& retry_after_ms);

// The computed backoff before retry number `attempt` + 1 (attempt counts
// from 0), with the jitter derived from `subsec_nanos`.
std::uint64_t backoff_delay_ms(const RetryConfig& config, std::uint32_t attempt, std::uint32_t subsec_nanos);

// "1.25s" from one second up, "750ms" below.
std::string format_delay(std::chrono::nanoseconds delay);
std::string format_delay_ms(std::uint64_t delay_ms);

// What the loop takes from the outside world, so tests run without waiting.
struct RetryEnv {
  // Waits for the given time; the runtime's timer by default.
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
  // The nanoseconds within the current wall-clock second; the jitter's seed.
  std::function<std::uint32_t()> subsec_nanos;

  // The runtime's timer and the real wall clock.
  static RetryEnv system();
};

// Classification of one attempt, the rule every client shares. `fatal`
// builds the client's message from the status display and the reply body.
using FatalMessage = std::function<Error(const std::string& status, const std::string& body)>;

// A waiting call: the body text on success; a retryable reply keeps the
// server's wait; a transient transport error is retryable, any other passes
// unchanged.
AttemptOutcome<std::string> classify_reply(const RetryConfig& config, Expected<transport::HttpResponse> reply,
                                           const FatalMessage& fatal);

// A streaming call: the open response on success, with the server's wait of
// a retryable reply; a transient transport error is retryable, any other
// becomes "Failed to send streaming request: {}" over the error's causes.
AttemptOutcome<transport::StreamingHttpResponse> classify_streaming_reply(
    const RetryConfig& config, Expected<transport::StreamingHttpResponse> reply, const FatalMessage& fatal);

namespace detail {
// The wait before the next attempt, at millisecond precision, with the
// warn line logged.
std::chrono::milliseconds next_delay(const RetryConfig& config, std::uint32_t attempt,
                                     const Retryable& failure, const RetryEnv& env);
void log_success(std::uint32_t attempt);
Error give_up(const RetryConfig& config, const Retryable& last);
}  // namespace detail

// Runs `operation` (a callable giving rt::Task<AttemptOutcome<T>>, which
// builds and sends the request anew) up to max_retries + 1 times.
template <class T, class Operation>
rt::Task<Expected<T>> with_retry(RetryConfig config, Operation operation, RetryEnv env = RetryEnv::system()) {
  Retryable last;
  for (std::uint32_t attempt = 0;; ++attempt) {
    AttemptOutcome<T> outcome = co_await operation();
    if (auto* success = std::get_if<Success<T>>(&outcome)) {
      if (attempt > 0) detail::log_success(attempt);
      co_return std::move(success->value);
    }
    if (auto* fatal = std::get_if<Fatal>(&outcome)) co_return std::unexpected(std::move(fatal->error));
    last = std::get<Retryable>(std::move(outcome));  // the last failure wins
    if (attempt >= config.max_retries) break;
    const std::chrono::milliseconds delay = detail::next_delay(config, attempt, last, env);
    co_await env.sleep(delay);
  }
  co_return std::unexpected(detail::give_up(config, last));
}

}  // namespace qavo::retry
