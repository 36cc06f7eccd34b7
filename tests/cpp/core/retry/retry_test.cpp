// The retry loop of the model calls: which outcomes are repeated, the
// backoff schedule, the server's retry-after, and the texts of the loop.
#include "retry/retry.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/fake_http_client.hpp"

namespace qavo::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The largest 64-bit value serves both as a cap that never limits a small delay and as the input
// that drives the delay arithmetic to its overflow edge.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// ---- parse_retry_after ------------------------------------------------------

TEST(ParseRetryAfter, AcceptsSecondsAboveZeroUpTo300) {
  // A plain number has to lie above 0 and at most 300 seconds: "300" gives 300 s while "300.5"
  // gives nothing. Spaces and tabs around the number are dropped, fractions and exponents count
  // ("1e2" is 100 s), and one leading plus is taken but not two. Text that is only partly a
  // number, such as "2s", is refused as a whole, and so are nan and the infinities, which a
  // general float parser would accept.
  struct Case {
    std::optional<std::string> value;
    std::optional<nanoseconds> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"2", std::chrono::seconds(2)},
      {" 2.5 ", milliseconds(2500)},
      {"\t7\t", std::chrono::seconds(7)},
      {"0.001", milliseconds(1)},
      {"300", std::chrono::seconds(300)},
      {"1e2", std::chrono::seconds(100)},
      {"+3", std::chrono::seconds(3)},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"300.5", std::nullopt},
      {"301", std::nullopt},
      {"soon", std::nullopt},
      {"2s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"++3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_retry_after(c.value), c.expected) << "value: '" << c.value.value_or("<none>") << "'";
}

// The current time is passed in, so the results don't depend on the day the test runs. The three
// HTTP date forms are read, with a two-digit year and dashes, with the year last, or in the common
// form.
TEST(ParseRetryAfter, HttpDatesCountFromNow) {
  // 2015-10-21 07:28:00 UTC.
  const auto now = std::chrono::sys_days(std::chrono::year(2015) / 10 / 21) + std::chrono::hours(7) +
                   std::chrono::minutes(28);
  struct Case {
    std::string value;
    std::optional<nanoseconds> expected;
  };
  // The wait is the date minus now, under the same limits as a plain number: 07:33:00 is 300 s
  // ahead and counts, 07:33:01 is 301 s ahead and does not, and a difference of zero or less gives
  // nothing. Impossible dates are refused, not rolled over, so 31 Feb does not turn into a day in
  // March, and text after the date spoils the whole value.
  const std::vector<Case> cases = {
      {"Wed, 21 Oct 2015 07:28:30 GMT", std::chrono::seconds(30)},
      {" Wed, 21 Oct 2015 07:33:00 GMT ", std::chrono::seconds(300)},
      {"Wednesday, 21-Oct-15 07:29:00 GMT", std::chrono::seconds(60)},
      {"Wed Oct 21 07:28:05 2015", std::chrono::seconds(5)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},  // now: no wait to speak of
      {"Wed, 21 Oct 2015 07:27:00 GMT", std::nullopt},  // past
      {"Wed, 21 Oct 2015 07:33:01 GMT", std::nullopt},  // beyond 300 s
      {"Wed, 31 Feb 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30 GMT and more", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:30 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.expected) << c.value;
}

TEST(ParseRetryAfter, MillisecondsHeaderWinsOverSeconds) {
  EXPECT_EQ(parse_retry_after_ms("1500"), milliseconds(1500));
  // Fractions of a millisecond survive because the result is in nanoseconds: 2.5 ms is 2,500,000
  // ns.
  EXPECT_EQ(parse_retry_after_ms(" 2.5 "), nanoseconds(2'500'000));
  // The limit is the same 300 s as for the seconds header, here 300000 ms, so 300001 is one step
  // too far.
  for (const char* unusable : {"0", "-5", "300001", "soon", ""})
    EXPECT_EQ(parse_retry_after_ms(std::string(unusable)), std::nullopt) << unusable;
  // The seconds value is the first argument and the milliseconds value the second. A usable
  // milliseconds value wins even when it is much shorter, and an unusable one falls back to the
  // seconds instead of cancelling the wait.
  EXPECT_EQ(server_wait("20", "250"), milliseconds(250));
  EXPECT_EQ(server_wait("20", "nonsense"), std::chrono::seconds(20));
  EXPECT_EQ(server_wait(std::nullopt, std::nullopt), std::nullopt);
}

// ---- backoff ------------------------------------------------------------------

RetryConfig config_with(std::uint64_t base, std::uint64_t max, std::uint32_t retries = 3) {
  // Fields not set here, such as the retryable codes, keep the defaults of RetryConfig.
  RetryConfig c;
  c.base_delay_ms = base;
  c.max_delay_ms = max;
  c.max_retries = retries;
  return c;
}

// The expected values are exact because the jitter depends only on the attempt and the given
// subsecond value. For a nominal 1000 ms a quarter is 250, so seed 0 lands on 750 and seed 500 on
// 1250. A change to the seed or to the order of doubling, capping and jitter shows up here even
// when the result stays within its range.
TEST(BackoffDelay, DoublesFromTheBaseUpToTheCapWithJitter) {
  struct Case {
    const char* name;
    std::uint64_t base, max;
    // Attempts count from 0, so attempt 0 gives the wait before the first retry, with the base not
    // yet doubled. The subsecond value stands in for the clock as the source of jitter.
    std::uint32_t attempt, subsec;
    std::uint64_t expected;
  };
  // The doubling stops at a factor of 1024, reached at attempt 10. A base of 2^63 doubled once is
  // 2^64, which would wrap to 0 in 64 bits; the cap of 30000 is taken instead, and jitter brings
  // it to 25486. Below 4 ms a quarter rounds down to 0 in whole numbers, so 3 stays 3.
  const std::vector<Case> cases = {
      // The seed is subsec ^ attempt * 0x517CC1B727220A95 (mod 2^64).
      {"first retry, seed 0: the low end", 1000, 30000, 0, 0, 750},
      {"first retry, seed 500: the high end", 1000, 30000, 0, 500, 1250},
      {"second retry", 1000, 30000, 1, 0, 2424},
      {"third retry", 1000, 30000, 2, 123456789, 3678},
      {"fourth retry", 1000, 30000, 3, 0, 6146},
      {"32000 capped at 30000", 1000, 30000, 5, 999999999, 28808},
      {"factor 1024 at attempt 10", 1, kMaxU64, 10, 0, 1107},
      {"factor still 1024 at attempt 20", 1, kMaxU64, 20, 0, 933},
      {"overflowing product gives the cap", std::uint64_t{1} << 63, 30000, 1, 7, 25486},
      {"zero base stays zero", 0, 30000, 7, 123, 0},
      {"below 4 ms no jitter", 3, 30000, 0, 999, 3},
      {"cap of 0", 1000, 0, 2, 5, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff_delay_ms(config_with(c.base, c.max), c.attempt, c.subsec), c.expected) << c.name;
}

TEST(BackoffDelay, StaysWithinAQuarterOfTheNominalDelay) {
  const RetryConfig c = config_with(1000, 30000);
  // Attempt 5 would be 32000 and is held at 30000, as are the later ones. Jitter comes after the
  // cap, so a wait may pass it: 30000 allows 22500 to 37500.
  const std::vector<std::uint64_t> nominal = {1000,  2000,  4000,  8000,  16000, 30000, 30000,
                                              30000, 30000, 30000, 30000, 30000, 30000};
  for (std::uint32_t attempt = 0; attempt < nominal.size(); ++attempt)
    for (std::uint32_t subsec : {0u, 1u, 250u, 999'999'999u, 123'456'789u}) {
      const auto d = backoff_delay_ms(c, attempt, subsec);
      EXPECT_GE(d, nominal[attempt] - nominal[attempt] / 4) << attempt << "/" << subsec;
      EXPECT_LE(d, nominal[attempt] + nominal[attempt] / 4) << attempt << "/" << subsec;
    }
}

TEST(BackoffDelay, JitterOnAHugeCapSaturatesInsteadOfWrapping) {
  // A cap near 2^64 plus up to a quarter of jitter would wrap to a tiny wait.
  EXPECT_GE(backoff_delay_ms(config_with(kMaxU64, kMaxU64), 0, 999'999'999), kMaxU64 - kMaxU64 / 4);
  // At attempt 3 the product itself overflows before any jitter is added, so this covers the cap
  // taken on overflow together with the saturating addition. Only the lower bound is checked,
  // since no 64-bit value can lie above the upper one.
  for (std::uint32_t subsec : {0u, 77u, 999'999'999u})
    EXPECT_GE(backoff_delay_ms(config_with(kMaxU64, kMaxU64), 3, subsec), kMaxU64 - kMaxU64 / 4);
}

// The unit changes at exactly 1000 ms, and trailing zeros are dropped, so 37500 reads "37.5s" and
// 1000 reads "1s". The nanosecond form keeps every digit down to 1 ns, so a wait is not rounded in
// the text.
TEST(FormatDelay, SecondsFromOneSecondUpElseMilliseconds) {
  EXPECT_EQ(format_delay_ms(1250), "1.25s");
  EXPECT_EQ(format_delay_ms(750), "750ms");
  EXPECT_EQ(format_delay_ms(1000), "1s");
  EXPECT_EQ(format_delay_ms(37500), "37.5s");
  EXPECT_EQ(format_delay_ms(1001), "1.001s");
  EXPECT_EQ(format_delay_ms(0), "0ms");
  EXPECT_EQ(format_delay(milliseconds(2500)), "2.5s");
  EXPECT_EQ(format_delay(nanoseconds(1'500'000)), "1.5ms");
  EXPECT_EQ(format_delay(nanoseconds(2'000'000'001)), "2.000000001s");
}

// ---- the loop -------------------------------------------------------------------

// A scripted attempt: a status with its body, or a transport error.
struct Step {
  std::uint16_t status = 200;
  std::string body;
  // When this is set, run_waiting ignores the status and body and scripts a failed send instead of
  // a reply.
  std::optional<std::string> transport_error = std::nullopt;
};

// Records every wait instead of sleeping; the jitter seed is fixed.
struct FakeEnv {
  // The log is shared, so waits recorded through the RetryEnv, or a copy of it, can be read here
  // after the loop has ended.
  std::shared_ptr<std::vector<milliseconds>> sleeps = std::make_shared<std::vector<milliseconds>>();
  RetryEnv env() const {
    // The lambda captures this local pointer and not the FakeEnv itself, so the environment does
    // not depend on where the FakeEnv lives. The sleep lambda is a coroutine whose captures stay
    // in the closure, so the closure has to outlive the task it returns.
    auto log = sleeps;
    return RetryEnv{
        .sleep = [log](milliseconds d) -> rt::Task<void> {
          log->push_back(d);
          co_return;
        },
        .subsec_nanos = [] { return std::uint32_t{123'456'789}; },
    };
  }
};

// Passed to the classify functions, which call it for a status that is not to be retried. The
// status arrives already as text, so 401 with "bad key" ends in "(401 Unauthorized): bad key".
Error api_error(const std::string& status, const std::string& body) {
  return Error(fmt::format("API error at https://api.example.com/v1/messages ({}): {}", status, body));
}

// Runs the waiting-call form of the loop over the scripted fake transport.
struct WaitingRun {
  Expected<std::string> result;
  // Counted from the requests the fake transport received, so it shows what was really sent and
  // not what the loop reports in its messages.
  std::size_t attempts;
};
WaitingRun run_waiting(const RetryConfig& config, const std::vector<Step>& steps, const RetryEnv& env) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  // The fake answers in the order of these pushes, one per attempt. A loop that asks once too
  // often finds the script empty and gets an error, which then shows in the outcome.
  for (const auto& s : steps) {
    if (s.transport_error)
      http->push_error(Error("boom").context(*s.transport_error));
    else
      http->push_response(s.status, s.body);
  }
  // The loop calls this once per attempt. URL, headers and body are built inside because each post
  // consumes them by move; held outside, they would be empty from the second attempt on. The fake
  // is captured by shared pointer, so all attempts draw on one script.
  auto operation = [http, config]() -> rt::Task<AttemptOutcome<std::string>> {
    std::string url = "https://api.example.com/v1/messages";
    transport::HeaderPairs headers = {{"x-api-key", "k"}};
    transport::BodyText body = transport::shared_text(R"({"n":1})");
    auto reply = co_await http->post(std::move(url), std::move(headers), std::move(body));
    co_return classify_reply(config, std::move(reply), api_error);
  };
  auto result = rt::block_on(with_retry<std::string>(config, operation, env));
  return {std::move(result), http->requests().size()};
}

TEST(WithRetry, ScheduleTable) {
  struct Case {
    const char* name;
    RetryConfig config;
    std::vector<Step> steps;
    // One more than the number of waits in each case, since a wait comes only between two attempts
    // and none follows the last.
    std::size_t attempts;
    std::vector<std::uint64_t> nominal_delays;  // each moved by at most a quarter
    std::string outcome;                        // the body, or "error: <message>"
  };
  const RetryConfig defaults;
  RetryConfig no_retries;
  // max_retries counts the repeats after the first attempt, so 0 still sends one request and the
  // default run gives up after 4.
  no_retries.max_retries = 0;
  RetryConfig zero_base = defaults;
  zero_base.base_delay_ms = 0;
  RetryConfig only_418 = defaults;
  // This replaces the default set and does not add to it, which is why 429, retryable elsewhere,
  // ends the loop in the case that uses it.
  only_418.retryable_status_codes = {418};
  RetryConfig one_retry = defaults;
  one_retry.max_retries = 1;

  const std::vector<Case> cases = {
      {"success at once", defaults, {{200, "ok"}}, 1, {}, "ok"},
      {"2xx other than 200 succeeds", defaults, {{204, ""}}, 1, {}, ""},
      {"503 on every attempt",
       defaults,
       {{503, "down"}, {503, "down"}, {503, "down"}, {503, "down"}},
       4,
       {1000, 2000, 4000},
       "error: LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: down"},
      {"no retries: one attempt, no wait",
       no_retries,
       {{429, "slow"}},
       1,
       {},
       "error: LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow"},
      {"each retryable code, then success",
       defaults,
       {{429, ""}, {500, ""}, {502, ""}, {200, "done"}},
       4,
       {1000, 2000, 4000},
       "done"},
      {"529 is retryable and has no phrase",
       one_retry,
       {{529, "a"}, {529, "overloaded"}},
       2,
       {1000},
       "error: LLM API request failed after 2 attempts. Last status: 529 <unknown status code> Body: "
       "overloaded"},
      {"the last failure replaces the earlier one",
       one_retry,
       {{503, "first"}, {429, "second"}},
       2,
       {1000},
       "error: LLM API request failed after 2 attempts. Last status: 429 Too Many Requests Body: second"},
      {"401 is not retried",
       defaults,
       {{401, "bad key"}},
       1,
       {},
       "error: API error at https://api.example.com/v1/messages (401 Unauthorized): bad key"},
      {"400 after a retry ends the loop",
       defaults,
       {{503, ""}, {400, "bad request"}},
       2,
       {1000},
       "error: API error at https://api.example.com/v1/messages (400 Bad Request): bad request"},
      {"transport errors pass unchanged and are not retried",
       defaults,
       {{0, "", "Failed to send request to https://api.example.com/v1/messages"}},
       1,
       {},
       "error: Failed to send request to https://api.example.com/v1/messages"},
      {"an out-of-range status reads as 500",
       one_retry,
       {{1000, "weird"}, {42, "weird"}},
       2,
       {1000},
       "error: LLM API request failed after 2 attempts. Last status: 500 Internal Server Error Body: weird"},
      {"only the configured codes are retried",
       only_418,
       {{418, ""}, {429, "no"}},
       2,
       {1000},
       "error: API error at https://api.example.com/v1/messages (429 Too Many Requests): no"},
      {"zero base waits 0 ms", zero_base, {{503, ""}, {503, ""}, {200, "ok"}}, 3, {0, 0}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fake;
    const auto run = run_waiting(c.config, c.steps, fake.env());
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(run.result ? *run.result : "error: " + run.result.error().message(), c.outcome);
    // This must stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(fake.sleeps->size(), c.nominal_delays.size());
    for (std::size_t i = 0; i < c.nominal_delays.size(); ++i) {
      // The count of a duration is signed, so the expected value is converted before the
      // comparison. A nominal 2000 allows 1500 to 2500, and a nominal 0 allows only 0.
      const auto nominal = static_cast<std::int64_t>(c.nominal_delays[i]);
      EXPECT_GE(fake.sleeps->at(i).count(), nominal - nominal / 4) << "wait " << i;
      EXPECT_LE(fake.sleeps->at(i).count(), nominal + nominal / 4) << "wait " << i;
    }
  }
}

TEST(WithRetry, TransportErrorKeepsItsCauses) {
  FakeEnv fake;
  const auto run = run_waiting(RetryConfig{}, {{0, "", "Failed to send request to https://h"}}, fake.env());
  ASSERT_FALSE(run.result);
  // The chain runs from the outermost message to the root cause, with nothing added by the loop
  // for an error it does not retry.
  EXPECT_EQ(run.result.error().chain(),
            (std::vector<std::string>{"Failed to send request to https://h", "boom"}));
}

// Three failures and a success use up the default budget of 3 retries exactly. Each warning counts
// the failed attempt from 1 and gives the total number of attempts, so the lines read 1/4, 2/4 and
// 3/4, and the success line counts retries, not attempts.
TEST(WithRetry, LogsEachRetryAndTheFinalSuccess) {
  trace::CaptureSink capture;
  FakeEnv fake;
  const auto run = run_waiting(RetryConfig{}, {{503, ""}, {503, ""}, {503, ""}, {200, "ok"}}, fake.env());
  ASSERT_TRUE(run.result);
  std::vector<std::string> warns;
  for (const auto& r : capture.records())
    if (r.level == trace::Level::Warn) warns.push_back(r.message);
  ASSERT_EQ(warns.size(), 3u);
  ASSERT_EQ(fake.sleeps->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The logged delay is the one slept.
    EXPECT_EQ(
        warns[i],
        fmt::format("LLM API request failed with 503 Service Unavailable (attempt {}/4), retrying in {}",
                    i + 1, format_delay(fake.sleeps->at(i))));
  }
  EXPECT_EQ(capture.find("LLM API request succeeded after 3 retries").size(), 1u);
}

// A final failure is reported through the returned error alone; the loop does not log it as well.
TEST(WithRetry, NoLogLinesWithoutRetries) {
  trace::CaptureSink capture;
  FakeEnv fake;
  ASSERT_TRUE(run_waiting(RetryConfig{}, {{200, "ok"}}, fake.env()).result);
  ASSERT_FALSE(run_waiting(RetryConfig{}, {{401, "no"}}, fake.env()).result);
  EXPECT_TRUE(capture.records().empty());
}

TEST(WithRetry, HugeRetryCountIsReportedWithoutWrapping) {
  RetryConfig c;
  // The total of attempts is one more than this, 4294967296, which no longer fits in 32 bits and
  // would read as 0 if it were added there. The zero base keeps the wait at 0 ms.
  c.max_retries = std::numeric_limits<std::uint32_t>::max();
  c.base_delay_ms = 0;
  trace::CaptureSink capture;
  FakeEnv fake;
  ASSERT_TRUE(run_waiting(c, {{503, ""}, {200, "ok"}}, fake.env()).result);
  EXPECT_EQ(
      capture
          .find("LLM API request failed with 503 Service Unavailable (attempt 1/4294967296), retrying in 0ms")
          .size(),
      1u);
}

TEST(WithRetry, RealTimerSleeps) {
  // The default environment waits on the runtime's timer.
  RetryConfig c;
  // One millisecond keeps the real wait short, and below 4 ms there is no jitter to vary it.
  c.base_delay_ms = 1;
  const auto run = run_waiting(c, {{503, ""}, {200, "ok"}}, RetryEnv::system());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, "ok");
  EXPECT_EQ(run.attempts, 2u);
}

// ---- streaming calls and retry-after ---------------------------------------------

struct StreamingRun {
  Expected<std::string> body;  // the success stream drained, or the error
  std::vector<milliseconds> sleeps;
  std::vector<std::string> warns;
};

// The stream is taken by value so that the coroutine owns it across its suspensions. A read error
// is written into the text as "<error>", so a comparison with the expected body fails visibly.
rt::Task<std::string> drain(transport::ByteStream stream) {
  std::string out;
  while (auto item = co_await stream.next()) out += item->value_or("<error>");
  co_return out;
}

StreamingRun run_streaming(const RetryConfig& config, std::vector<testing::FakeStream> replies) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  for (auto& r : replies) http->push_streaming(std::move(r));
  // The success value is the response with its stream still unread, so an attempt is judged by its
  // status before any of the body is consumed.
  auto operation = [http, config]() -> rt::Task<AttemptOutcome<transport::StreamingHttpResponse>> {
    std::string url = "https://api.example.com/v1/messages";
    transport::BodyText body = transport::shared_text(R"({"stream":true})");
    auto reply = co_await http->post_streaming(std::move(url), {}, std::move(body));
    co_return classify_streaming_reply(config, std::move(reply), api_error);
  };
  trace::CaptureSink capture;
  FakeEnv fake;
  // This coroutine captures nothing and takes all it needs by value, so its frame owns the config,
  // the operation and the environment until it ends.
  auto task = [](RetryConfig config, decltype(operation) op,
                 RetryEnv env) -> rt::Task<Expected<std::string>> {
    auto response = co_await with_retry<transport::StreamingHttpResponse>(std::move(config), std::move(op),
                                                                          std::move(env));
    if (!response) co_return std::unexpected(std::move(response).error());
    // Reading starts only after the retry loop has returned. A stream that breaks partway is
    // therefore not asked for again.
    co_return co_await drain(std::move(response->byte_stream));
  };
  // Braced initializers run from left to right, so block_on has finished the whole call before the
  // recorded waits are copied.
  StreamingRun run{rt::block_on(task(config, operation, fake.env())), *fake.sleeps, {}};
  for (const auto& r : capture.records())
    if (r.level == trace::Level::Warn) run.warns.push_back(r.message);
  return run;
}

// A wait given by the server is used as it stands, with neither jitter nor the backoff cap, and
// the warning shows the same value. Compare 120 s here with the 37.5 s that the default backoff
// can reach at most.
TEST(WithRetry, RetryAfterIsTheExactWait) {
  struct Case {
    std::string header;
    milliseconds wait;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"2", milliseconds(2000), "2s"},
      {" 2.5 ", milliseconds(2500), "2.5s"},
      {"0.75", milliseconds(750), "750ms"},
      // Beyond the 30 s cap of the computed backoff: the server's word wins.
      {"120", milliseconds(120000), "120s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto run = run_streaming(RetryConfig{}, {testing::FakeStream::error(429, "slow", c.header),
                                                   testing::FakeStream::ok({"da", "ta"})});
    ASSERT_TRUE(run.body);
    EXPECT_EQ(*run.body, "data");
    EXPECT_EQ(run.sleeps, (std::vector<milliseconds>{c.wait}));
    ASSERT_EQ(run.warns.size(), 1u);
    EXPECT_EQ(run.warns[0],
              "LLM API request failed with 429 Too Many Requests (attempt 1/4), retrying in " + c.shown);
  }
}

// The reply is still retried; only the server's figure is dropped. The first backoff applies, 1000
// ms moved by up to 250 either way.
TEST(WithRetry, UnusableRetryAfterFallsBackToTheBackoff) {
  for (const std::string header : {"0", "-1", "301", "soon", "Wed, 21 Oct 2015 07:28:00 GMT"}) {
    SCOPED_TRACE(header);
    const auto run = run_streaming(
        RetryConfig{}, {testing::FakeStream::error(429, "slow", header), testing::FakeStream::ok({"x"})});
    ASSERT_TRUE(run.body);
    ASSERT_EQ(run.sleeps.size(), 1u);
    EXPECT_GE(run.sleeps[0].count(), 750);
    EXPECT_LE(run.sleeps[0].count(), 1250);
  }
}

TEST(WithRetry, StreamingFailuresAndGivingUp) {
  RetryConfig one_retry;
  one_retry.max_retries = 1;
  // The second 503 carries a retry-after, but the single retry is already spent, so it brings no
  // further wait and its body goes into the message.
  const auto gave_up = run_streaming(one_retry, {testing::FakeStream::error(503, "busy"),
                                                 testing::FakeStream::error(503, "still busy", "1")});
  ASSERT_FALSE(gave_up.body);
  EXPECT_EQ(gave_up.body.error().message(),
            "LLM API request failed after 2 attempts. Last status: 503 Service Unavailable Body: still busy");
  EXPECT_EQ(gave_up.sleeps.size(), 1u);

  // A retry-after does not make a 400 retryable: the status decides first, and the header matters
  // only once a retry is due.
  const auto fatal = run_streaming(RetryConfig{}, {testing::FakeStream::error(400, "no model", "1")});
  ASSERT_FALSE(fatal.body);
  EXPECT_EQ(fatal.body.error().message(),
            "API error at https://api.example.com/v1/messages (400 Bad Request): no model");
  EXPECT_TRUE(fatal.sleeps.empty());
}

TEST(ClassifyStreamingReply, TransportErrorGetsTheStreamingMessage) {
  // The outcome is kept in a named variable because get_if returns a pointer into it. The
  // classification puts its own message in front of the chain and leaves the two below it as they
  // were.
  const auto outcome = classify_streaming_reply(
      RetryConfig{},
      std::unexpected(
          Error("dns failure").context("Failed to send streaming request to https://nowhere.invalid/v1")),
      api_error);
  const auto* fatal = std::get_if<Fatal>(&outcome);
  ASSERT_NE(fatal, nullptr);
  // The cause stays: "dns failure" is what the user needs to see.
  EXPECT_EQ(
      fatal->error.to_string(),
      "Failed to send streaming request: Failed to send streaming request to https://nowhere.invalid/v1: "
      "dns failure");
}

// The header is parsed during classification, so the loop receives a duration or nothing. An
// unusable "0" leaves the outcome retryable and merely empties the wait.
TEST(ClassifyReply, WaitingCallsCarryTheServersRetryAfter) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::chrono::nanoseconds> retry_after;
  };
  const Case cases[] = {
      {"2", std::chrono::seconds(2)},
      {"0", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto outcome =
        classify_reply(RetryConfig{}, transport::HttpResponse{429, "slow", c.header}, api_error);
    const auto* retryable = std::get_if<Retryable>(&outcome);
    ASSERT_NE(retryable, nullptr);
    EXPECT_EQ(retryable->status, 429);
    EXPECT_EQ(retryable->body, "slow");
    EXPECT_EQ(retryable->retry_after, c.retry_after) << c.header.value_or("<none>");
  }
}

TEST(WithRetry, RetryAfterMsIsTheExactWait) {
  auto busy = testing::FakeStream::error(429, "slow", "20");
  // The script helper is given only the seconds value, so the milliseconds value is set by hand.
  // With 20 s and 350 ms both present, the loop waits 350 ms.
  busy.retry_after_ms = "350";
  const auto run = run_streaming(RetryConfig{}, {std::move(busy), testing::FakeStream::ok({"x"})});
  ASSERT_TRUE(run.body);
  EXPECT_EQ(run.sleeps, (std::vector<milliseconds>{milliseconds(350)}));
}

// What the loop says of a failure it gives back: only what cannot get
// better by asking again is final.
TEST(ClassifyReply, RefusedRequestsAndSpentRetriesAreFinal) {
  struct Case {
    std::uint16_t status;
    Error::Retry retry;
  };
  // With no retries each case ends after one request. The retryable 429 and 503 then count as
  // spent and become final, while 408, 409, 501 and 504 are handed back as unknown.
  RetryConfig no_retries;
  no_retries.max_retries = 0;
  const Case cases[] = {
      {400, Error::Retry::final},
      {401, Error::Retry::final},
      {403, Error::Retry::final},
      {404, Error::Retry::final},
      {422, Error::Retry::final},
      {408, Error::Retry::unknown},
      {409, Error::Retry::unknown},
      {501, Error::Retry::unknown},
      {504, Error::Retry::unknown},
      // Retried to exhaustion (no retries left at all here).
      {429, Error::Retry::final},
      {503, Error::Retry::final},
  };
  for (const Case& c : cases) {
    FakeEnv fake;
    const auto run = run_waiting(no_retries, {{c.status, "body"}}, fake.env());
    ASSERT_FALSE(run.result) << c.status;
    EXPECT_EQ(run.result.error().retry(), c.retry) << c.status;
  }
}

// A refused or reset connection is retried like a 5xx, and when the
// retries are spent the error still says what went wrong.
TEST(WithRetry, TransientTransportFailuresAreRetriedWithBackoff) {
  const auto refused = [] {
    return Error("Connection refused")
        .context("Failed to send request to https://api.example.com/v1/messages")
        .with_retry(Error::Retry::transient);
  };
  // An empty entry scripts a refused connection and a string scripts a 200 reply with that body.
  // The result holds the outcome, the waits, the warnings and the number of requests sent, in that
  // order.
  const auto run_with = [&](std::vector<std::optional<std::string>> replies) {
    auto http = std::make_shared<testing::FakeHttpClient>();
    for (const auto& r : replies) {
      if (r)
        http->push_response(200, *r);
      else
        http->push_error(refused());
    }
    auto operation = [http]() -> rt::Task<AttemptOutcome<std::string>> {
      std::string url = "https://api.example.com/v1/messages";
      transport::BodyText body = transport::shared_text(R"({"n":1})");
      auto reply = co_await http->post(std::move(url), {}, body);
      co_return classify_reply(RetryConfig{}, std::move(reply), api_error);
    };
    trace::CaptureSink capture;
    FakeEnv fake;
    auto result = rt::block_on(with_retry<std::string>(RetryConfig{}, operation, fake.env()));
    std::vector<std::string> warns;
    for (const auto& r : capture.records())
      if (r.level == trace::Level::Warn) warns.push_back(r.message);
    return std::tuple{std::move(result), *fake.sleeps, warns, http->requests().size()};
  };

  // Two refusals and a success make three requests with two waits between them, and the first wait
  // has the same range as after a 5xx.
  auto [recovered, sleeps, warns, sent] = run_with({std::nullopt, std::nullopt, "ok"});
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, "ok");
  EXPECT_EQ(sent, 3u);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GE(sleeps[0].count(), 750);
  EXPECT_LE(sleeps[0].count(), 1250);
  ASSERT_EQ(warns.size(), 2u);
  // The warn line names no host.
  EXPECT_THAT(warns[0], StartsWith("LLM API request failed with a connection failure (attempt 1/4)"));

  // Four refusals are the first attempt and the three default retries.
  auto [spent, spent_sleeps, spent_warns, spent_sent] =
      run_with({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent_sent, 4u);
  EXPECT_EQ(spent_sleeps.size(), 3u);
  EXPECT_EQ(spent.error().to_string(),
            "LLM API request failed after 4 attempts: Failed to send request to "
            "https://api.example.com/v1/messages: Connection refused");
  // The transient mark does not survive the loop: once the retries are spent, the error it wraps
  // around the cause is final.
  EXPECT_EQ(spent.error().retry(), Error::Retry::final);
}

}  // namespace
}  // namespace qavo::retry
