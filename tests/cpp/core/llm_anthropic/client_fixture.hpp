#pragma once
// What the tests of the Messages client share: a client over a scripted
// transport whose retry waits are recorded instead of slept, and the items
// of a stream read to its end with a bound. The bodies are in
// client_fixture.cpp.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "llm/anthropic/client.hpp"
#include "support/fake_http_client.hpp"
#include "support/sleep_log.hpp"

namespace qavo::llm::anthropic_test {

inline constexpr const char* kBaseUrl = "http://127.0.0.1:9";
inline constexpr const char* kUrl = "http://127.0.0.1:9/v1/messages";
inline constexpr std::chrono::seconds kBound{20};
// The one-line conversation most client tests send.
inline const std::vector<Message> kConversation = {Message::user("hi")};

using testing::SleepLog;

struct Fixture {
  std::shared_ptr<testing::FakeHttpClient> http = std::make_shared<testing::FakeHttpClient>();
  std::shared_ptr<SleepLog> sleeps = std::make_shared<SleepLog>();

  // "key" and "claude-test" against kBaseUrl, with this fixture's transport
  // and waits; the jitter's seed is 0.
  AnthropicClient client() const;
  // Waits recorded in `sleeps`, not slept.
  retry::RetryEnv client_env() const;
};

// Every item until the channel closes; a stream that does not close within
// the bound fails the test.
std::vector<StreamEvent> drain(rt::Receiver<StreamEvent>& rx);

// One line per item, for comparisons with readable failures. Done shows
// the message, the token counts and the stop reason; metadata is checked
// apart, its timings vary from run to run.
std::string describe(const StreamEvent& e);
std::vector<std::string> describe_all(const std::vector<StreamEvent>& events);

}  // namespace qavo::llm::anthropic_test
