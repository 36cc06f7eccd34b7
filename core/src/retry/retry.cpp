#include "retry/retry.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "platform/ids/clock.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::retry {
namespace {

constexpr std::uint64_t kJitterMultiplier = 0x517CC1B727220A95ULL;
constexpr double kMaxRetryAfterSeconds = 300.0;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// A decimal floating-point number filling the whole text ("2", "2.5", ".5",
// "+1e2"); nullopt for anything else.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars takes a '-' but no '+'; a second sign still fails below.
  if (s.starts_with('+')) s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Seconds and sub-second nanoseconds written with the fraction's trailing
// zeros dropped: 1.25s, 750ms, 0ms.
std::string format_parts(std::uint64_t seconds, std::uint32_t nanos) {
  const auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (f.ends_with('0')) f.pop_back();
      out += '.' + f;
    }
    return out + std::string(unit);
  };
  if (seconds > 0) return with_fraction(seconds, nanos, 9, "s");
  return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
}

// The longest wait the steady clock can express, in whole milliseconds.
constexpr std::uint64_t kMaxSleepMs =
    static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);

std::chrono::milliseconds sleep_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxSleepMs)));
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_retry_after(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto seconds = parse_decimal(trim(*value));
  // NaN fails both comparisons; infinity fails the upper bound.
  if (!seconds || !(*seconds > 0.0) || !(*seconds <= kMaxRetryAfterSeconds)) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(*seconds * 1e9));
}

std::uint64_t backoff_delay_ms(const RetryConfig& config, std::uint32_t attempt, std::uint32_t subsec_nanos) {
  const std::uint32_t k = std::min<std::uint32_t>(attempt, 10);
  std::uint64_t product = 0;
  const bool overflow = __builtin_mul_overflow(config.base_delay_ms, std::uint64_t{1} << k, &product);
  std::uint64_t delay = overflow ? config.max_delay_ms : std::min(product, config.max_delay_ms);
  if (delay < 4) return delay;
  const std::uint64_t q = delay / 4;
  // Unsigned arithmetic wraps modulo 2^64, as the seed's definition wants.
  const std::uint64_t seed = std::uint64_t{subsec_nanos} ^ (std::uint64_t{attempt} * kJitterMultiplier);
  const std::uint64_t jitter = seed % (2 * q + 1);
  delay -= q;
  // A cap near the top of the range must not wrap around to a tiny wait.
  return delay > std::numeric_limits<std::uint64_t>::max() - jitter
             ? std::numeric_limits<std::uint64_t>::max()
             : delay + jitter;
}

std::string format_delay(std::chrono::nanoseconds delay) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  return format_parts(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

std::string format_delay_ms(std::uint64_t delay_ms) {
  return format_parts(delay_ms / 1000, static_cast<std::uint32_t>(delay_ms % 1000) * 1'000'000);
}

RetryEnv RetryEnv::system() {
  return RetryEnv{
      .sleep = [](std::chrono::milliseconds d) -> rt::Task<void> { co_await rt::sleep(d); },
      .subsec_nanos = [] { return ids::subsec_nanos(); },
  };
}

AttemptOutcome<std::string> classify_reply(const RetryConfig& config, Expected<transport::HttpResponse> reply,
                                           const FatalMessage& fatal) {
  if (!reply) return Fatal{std::move(reply).error()};
  const std::uint16_t status = transport::normalize_status(reply->status);
  if (status >= 200 && status <= 299) return Success<std::string>{std::move(reply->body)};
  if (config.is_retryable_status(status))
    return Retryable{status, std::move(reply->body), parse_retry_after(reply->retry_after)};
  return Fatal{fatal(transport::status_display(status), reply->body)};
}

AttemptOutcome<transport::StreamingHttpResponse> classify_streaming_reply(
    const RetryConfig& config, Expected<transport::StreamingHttpResponse> reply, const FatalMessage& fatal) {
  if (!reply)
    return Fatal{Error(fmt::format("Failed to send streaming request: {}", reply.error().message()))};
  const std::uint16_t status = transport::normalize_status(reply->status);
  if (status >= 200 && status <= 299)
    return Success<transport::StreamingHttpResponse>{std::move(reply).value()};
  if (config.is_retryable_status(status))
    return Retryable{status, std::move(reply->error_body), parse_retry_after(reply->retry_after)};
  return Fatal{fatal(transport::status_display(status), reply->error_body)};
}

namespace detail {

std::chrono::milliseconds next_delay(const RetryConfig& config, std::uint32_t attempt,
                                     const Retryable& failure, const RetryEnv& env) {
  const std::uint64_t total = std::uint64_t{config.max_retries} + 1;
  if (failure.retry_after) {
    // The server's word is taken as it is: no cap, no jitter.
    trace::warn("LLM API request failed with {} (attempt {}/{}), retrying in {}",
                transport::status_display(failure.status), attempt + 1ULL, total,
                format_delay(*failure.retry_after));
    return std::chrono::duration_cast<std::chrono::milliseconds>(*failure.retry_after);
  }
  const std::uint64_t delay = backoff_delay_ms(config, attempt, env.subsec_nanos());
  trace::warn("LLM API request failed with {} (attempt {}/{}), retrying in {}",
              transport::status_display(failure.status), attempt + 1ULL, total, format_delay_ms(delay));
  return sleep_ms(delay);
}

void log_success(std::uint32_t attempt) {
  trace::info("LLM API request succeeded after {} retries", attempt);
}

Error give_up(const RetryConfig& config, const Retryable& last) {
  return Error(fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}",
                           std::uint64_t{config.max_retries} + 1, transport::status_display(last.status),
                           last.body));
}

}  // namespace detail
}  // namespace qavo::retry
