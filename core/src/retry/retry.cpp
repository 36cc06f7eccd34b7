#include "retry/retry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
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

// A wait of `seconds` within the bounds a server may ask for. NaN fails
// both comparisons; infinity fails the upper bound.
std::optional<std::chrono::nanoseconds> bounded_wait(double seconds) {
  if (!(seconds > 0.0) || !(seconds <= kMaxRetryAfterSeconds)) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

// The three forms of an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string s(text);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  // Each form must fill its six fields and take the whole text.
  const auto scan = [&s](const char* format, auto*... fields) {
    int used = 0;
    return std::sscanf(s.c_str(), format, fields..., &used) == 6 && used == static_cast<int>(s.size());
  };
  if (!scan("%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute,
            &second)) {
    const bool two_digit_year =
        scan("%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute, &second);
    if (two_digit_year)
      year += year < 70 ? 2000 : 1900;
    else if (!scan("%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute, &second,
                   &year))
      return std::nullopt;
  }
  const auto m = std::ranges::find(kMonths, std::string_view(month));
  if (m == kMonths.end() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(m - kMonths.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// 4xx answers say the request itself is wrong, so sending it again cannot
// help; 408 (the server timed out), 409 (a conflict of the moment) and 429
// (too many requests) are the exceptions.
bool refuses_request(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 409 && status != 429;
}

Error fatal_status(std::uint16_t status, const std::string& body, const FatalMessage& fatal) {
  Error error = fatal(transport::status_display(status), body);
  if (refuses_request(status)) return std::move(error).with_retry(Error::Retry::final);
  return error;
}

// `error` with its outermost message replaced by `outer`, its causes and
// retry hint kept.
Error reworded(const Error& error, std::string outer) {
  const auto& chain = error.chain();
  if (chain.size() == 1) return Error(std::move(outer)).with_retry(error.retry());
  Error out(chain.back());
  for (std::size_t i = chain.size() - 2; i >= 1; --i) out = std::move(out).context(chain[i]);
  return std::move(out).context(std::move(outer)).with_retry(error.retry());
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_retry_after(const std::optional<std::string>& value,
                                                          std::chrono::system_clock::time_point now) {
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (auto seconds = parse_decimal(text)) return bounded_wait(*seconds);
  const auto date = parse_http_date(text);
  if (!date) return std::nullopt;
  return bounded_wait(std::chrono::duration<double>(*date - now).count());
}

std::optional<std::chrono::nanoseconds> parse_retry_after_ms(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto ms = parse_decimal(trim(*value));
  if (!ms) return std::nullopt;
  return bounded_wait(*ms / 1000.0);
}

std::optional<std::chrono::nanoseconds> server_wait(const std::optional<std::string>& retry_after,
                                                    const std::optional<std::string>& retry_after_ms) {
  if (auto wait = parse_retry_after_ms(retry_after_ms)) return wait;
  return parse_retry_after(retry_after);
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
  if (!reply) {
    if (reply.error().retry() == Error::Retry::transient)
      return Retryable{0, {}, {}, std::move(reply).error()};
    return Fatal{std::move(reply).error()};
  }
  const std::uint16_t status = transport::normalize_status(reply->status);
  if (status >= 200 && status <= 299) return Success<std::string>{std::move(reply->body)};
  if (config.is_retryable_status(status))
    return Retryable{status, std::move(reply->body), server_wait(reply->retry_after, reply->retry_after_ms)};
  return Fatal{fatal_status(status, reply->body, fatal)};
}

AttemptOutcome<transport::StreamingHttpResponse> classify_streaming_reply(
    const RetryConfig& config, Expected<transport::StreamingHttpResponse> reply, const FatalMessage& fatal) {
  if (!reply) {
    if (reply.error().retry() == Error::Retry::transient)
      return Retryable{0, {}, {}, std::move(reply).error()};
    return Fatal{reworded(reply.error(),
                          fmt::format("Failed to send streaming request: {}", reply.error().message()))};
  }
  const std::uint16_t status = transport::normalize_status(reply->status);
  if (status >= 200 && status <= 299)
    return Success<transport::StreamingHttpResponse>{std::move(reply).value()};
  if (config.is_retryable_status(status)) {
    return Retryable{status, std::move(reply->error_body),
                     server_wait(reply->retry_after, reply->retry_after_ms)};
  }
  return Fatal{fatal_status(status, reply->error_body, fatal)};
}

namespace detail {

std::chrono::milliseconds next_delay(const RetryConfig& config, std::uint32_t attempt,
                                     const Retryable& failure, const RetryEnv& env) {
  const std::uint64_t total = std::uint64_t{config.max_retries} + 1;
  // A transport error may name hosts and proxies: the warn line does not.
  const std::string what =
      failure.failure ? std::string("a connection failure") : transport::status_display(failure.status);
  if (failure.retry_after) {
    // The server's word is taken as it is: no cap, no jitter.
    trace::warn("LLM API request failed with {} (attempt {}/{}), retrying in {}", what, attempt + 1ULL, total,
                format_delay(*failure.retry_after));
    return std::chrono::duration_cast<std::chrono::milliseconds>(*failure.retry_after);
  }
  const std::uint64_t delay = backoff_delay_ms(config, attempt, env.subsec_nanos());
  trace::warn("LLM API request failed with {} (attempt {}/{}), retrying in {}", what, attempt + 1ULL, total,
              format_delay_ms(delay));
  return sleep_ms(delay);
}

void log_success(std::uint32_t attempt) {
  trace::info("LLM API request succeeded after {} retries", attempt);
}

Error give_up(const RetryConfig& config, const Retryable& last) {
  const std::uint64_t attempts = std::uint64_t{config.max_retries} + 1;
  // Spent retries are final: the caller must not start over.
  if (last.failure) {
    return Error(*last.failure)
        .context(fmt::format("LLM API request failed after {} attempts", attempts))
        .with_retry(Error::Retry::final);
  }
  return Error(fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}", attempts,
                           transport::status_display(last.status), last.body))
      .with_retry(Error::Retry::final);
}

}  // namespace detail
}  // namespace qavo::retry
