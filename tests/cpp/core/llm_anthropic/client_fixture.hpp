#pragma once
// What the tests of the Messages client share: a client over a scripted
// transport whose retry waits are recorded instead of slept, and the items
// of a stream read to its end with a bound.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/anthropic/client.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_http_client.hpp"

namespace qavo::llm::anthropic_test {

inline constexpr const char* kBaseUrl = "http://127.0.0.1:9";
inline constexpr const char* kUrl = "http://127.0.0.1:9/v1/messages";
inline constexpr std::chrono::seconds kBound{20};

// The waits the retry loop asked for, in order.
class SleepLog {
 public:
  void add(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

inline rt::Task<void> record_sleep(std::shared_ptr<SleepLog> log, std::chrono::milliseconds d) {
  log->add(d);
  co_return;
}

struct Fixture {
  std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
  std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();

  // "key" and "claude-test" against kBaseUrl, with this fixture's transport
  // and waits; the jitter's seed is 0.
  AnthropicClient client() const {
    return AnthropicClient("key", "claude-test")
        .with_base_url(kBaseUrl)
        .with_http_client(http)
        .with_retry_env(client_env());
  }

  // Waits recorded in `sleeps`, not slept.
  retry::RetryEnv client_env() const {
    auto log = sleeps;
    return retry::RetryEnv{.sleep = [log](std::chrono::milliseconds d) { return record_sleep(log, d); },
                           .subsec_nanos = [] { return std::uint32_t{0}; }};
  }
};

// Every item until the channel closes; a stream that does not close within
// the bound fails the test.
inline std::vector<StreamEvent> drain(rt::Receiver<StreamEvent>& rx) {
  std::vector<StreamEvent> out;
  for (;;) {
    auto item = rt::block_on(rt::timeout(kBound, rx.recv()));
    if (!item) {
      ADD_FAILURE() << "stream did not close within the bound";
      return out;
    }
    if (!*item) return out;
    out.push_back(std::move(**item));
  }
}

// One line per item, for comparisons with readable failures. Done shows
// the message, the token counts and the stop reason; metadata is checked
// apart, its timings vary from run to run.
inline std::string describe(const StreamEvent& e) {
  if (auto* t = e.get<StreamEvent::TextDelta>()) return "text " + t->text;
  if (auto* s = e.get<StreamEvent::ToolUseStart>()) return "tool " + s->id + " " + s->name;
  if (auto* d = e.get<StreamEvent::ToolUseInputDelta>()) return "input " + d->delta;
  if (auto* err = e.get<StreamEvent::Error>()) return "error " + err->message;
  const LlmResponse& r = e.get<StreamEvent::Done>()->response;
  return "done " + json::dump(json::Ordered(r.message)) + " usage " + std::to_string(r.usage.prompt_tokens) +
         "/" + std::to_string(r.usage.completion_tokens) + "/" + std::to_string(r.usage.total_tokens) +
         " stop " + r.stop_reason.value_or("<none>");
}

inline std::vector<std::string> describe_all(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace qavo::llm::anthropic_test
