// Both protocols end to end over loopback: waiting and streamed replies,
// retried statuses, a stream that stalls and one cut mid-event.
#include <gtest/gtest.h>

#include "llm/anthropic/client.hpp"
#include "llm/openai/client.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "provider_support.hpp"
#include "support/fake_provider.hpp"

namespace qavo::llm {
namespace {

using testing_support::complete;
using testing_support::stream;
using testing_support::streamed_text;

// Waits of 1 to 2 ms keep the retry tests fast. The number of retries stays at its default, which
// the tests below rely on for at least one retry.
retry::RetryConfig quick_retries() {
  retry::RetryConfig policy;
  policy.base_delay_ms = 1;
  policy.max_delay_ms = 2;
  return policy;
}

// One client of each protocol aimed at the fake provider.
std::vector<std::pair<std::string, std::shared_ptr<LlmClient>>> clients(const std::string& url) {
  // The clients are held through the common base, so one test body runs unchanged over both
  // protocols. The name only labels failures.
  return {
      {"anthropic", std::make_shared<AnthropicClient>(
                        AnthropicClient("k", "m").with_base_url(url).with_retry_config(quick_retries()))},
      {"openai", std::make_shared<OpenAiClient>(
                     OpenAiClient("k", "m").with_base_url(url).with_retry_config(quick_retries()))},
  };
}

const char* kToolReply =
    R"([{"text": "Let me look. \u00e9\u4e2d\ud83d\ude00", "tool_calls": [{"id": "t1", "name": "read", "input": {"path": "src/main.cpp", "limit": 20}}],
        "usage": {"input_tokens": 12, "output_tokens": 7}}])";

// The same scripted reply is read whole and streamed, and both results must pass the same checks,
// so reassembly from pieces loses nothing.
TEST(FakeProviderProtocols, WaitingAndStreamedRepliesAgree) {
  testing::FakeProvider provider;
  for (const auto& [name, client] : clients(provider.url())) {
    provider.script(kToolReply);
    auto whole = complete(*client);
    ASSERT_TRUE(whole) << name << ": " << whole.error().to_string();
    // The script holds one reply and complete() has used it, so it is loaded again for the
    // streamed call.
    provider.script(kToolReply);
    auto streamed = stream(*client);
    ASSERT_TRUE(streamed) << name << ": " << streamed.error().to_string();
    ASSERT_TRUE(streamed->done) << name;
    EXPECT_FALSE(streamed->error) << name;

    for (const LlmResponse* r : {&*whole, &*streamed->done}) {
      EXPECT_EQ(r->text(), "Let me look. \u00e9\u4e2d\U0001F600") << name;
      ASSERT_EQ(r->tool_calls().size(), 1u) << name;
      EXPECT_EQ(r->tool_calls()[0].name, "read");
      // Compared as parsed JSON, so spacing and key order do not matter.
      EXPECT_EQ(r->tool_calls()[0].args, json::Value::parse(R"({"path": "src/main.cpp", "limit": 20})"));
      EXPECT_EQ(r->usage.prompt_tokens, 12u) << name;
      EXPECT_EQ(r->usage.completion_tokens, 7u) << name;
    }
    EXPECT_EQ(streamed_text(*streamed), "Let me look. \u00e9\u4e2d\U0001F600") << name;
    // Argument deltas may be cut anywhere and need not be valid JSON alone, so they are joined
    // first and parsed once after the loop.
    std::string arguments;
    bool started = false;
    for (const auto& e : streamed->events) {
      if (auto* s = e.get<StreamEvent::ToolUseStart>()) {
        started = true;
        EXPECT_EQ(s->id, "t1");
        EXPECT_EQ(s->name, "read");
      }
      if (auto* d = e.get<StreamEvent::ToolUseInputDelta>()) arguments += d->delta;
    }
    EXPECT_TRUE(started) << name;
    EXPECT_EQ(json::Value::parse(arguments), json::Value::parse(R"({"path": "src/main.cpp", "limit": 20})"))
        << name;
    // Done has to be the last event, after the text and tool input it sums up.
    EXPECT_TRUE(streamed->events.back().get<StreamEvent::Done>()) << name;
  }
}

TEST(FakeProviderProtocols, RetriedStatusesThenSuccess) {
  testing::FakeProvider provider;
  for (const auto& [name, client] : clients(provider.url())) {
    // The count at the end covers this client only, so the requests of the previous one are
    // dropped.
    provider.reset();
    provider.script(R"([{"status": 500, "body": "oops"}, {"text": "recovered"}])");
    auto whole = complete(*client);
    ASSERT_TRUE(whole) << name << ": " << whole.error().to_string();
    EXPECT_EQ(whole->text(), "recovered");

    // Here the retry happens while the stream is being opened, so the caller sees only the second
    // reply. The short retry-after keeps the wait small.
    provider.script(
        R"([{"status": 429, "body": "slow down", "headers": {"retry-after": "0.02"}}, {"text": "after the wait"}])");
    auto streamed = stream(*client);
    ASSERT_TRUE(streamed && streamed->done) << name;
    EXPECT_EQ(streamed->done->text(), "after the wait");
    // Two calls of two attempts each: 500 then success, 429 then success. Loading the second
    // script does not clear the count.
    EXPECT_EQ(provider.requests().size(), 4u) << name;
  }
}

TEST(FakeProviderProtocols, FatalStatusCarriesStatusAndBody) {
  testing::FakeProvider provider;
  for (const auto& [name, client] : clients(provider.url())) {
    // One 401 for each of the two calls. If complete() retried, it would use up the reply meant
    // for stream().
    provider.script(R"([{"status": 401, "body": "bad key"}, {"status": 401, "body": "bad key"}])");
    auto whole = complete(*client);
    ASSERT_FALSE(whole) << name;
    EXPECT_NE(whole.error().to_string().find("401"), std::string::npos) << whole.error().to_string();
    EXPECT_NE(whole.error().to_string().find("bad key"), std::string::npos) << whole.error().to_string();
    auto streamed = stream(*client);
    // The status is known before any event, so the call itself fails and there is no stream to
    // drain.
    ASSERT_FALSE(streamed) << name;
    EXPECT_NE(streamed.error().to_string().find("bad key"), std::string::npos)
        << streamed.error().to_string();
  }
}

// A connection lost midway must not pass for a finished reply: the call succeeds because the head
// arrived, some events come through, and Done stays absent.
TEST(FakeProviderProtocols, CutStreamEndsWithoutDone) {
  testing::FakeProvider provider;
  for (const auto& [name, client] : clients(provider.url())) {
    provider.script(R"([{"text": "a reply long enough to be cut in the middle", "cut_after": 3}])");
    auto streamed = stream(*client);
    ASSERT_TRUE(streamed) << name;
    EXPECT_FALSE(streamed->done) << name;
    EXPECT_FALSE(streamed->events.empty()) << name;
  }
}

// Drives the receiver by hand instead of draining it, since draining a stalled stream would wait
// for an end that does not come.
TEST(FakeProviderProtocols, StalledStreamCanBeAbandoned) {
  testing::FakeProvider provider;
  for (const auto& [name, client] : clients(provider.url())) {
    provider.script(R"([{"text": "first words, then silence", "stall_after": 3}])");
    const std::optional<std::string> system;
    const std::vector<ToolDefinition> tools;
    auto rx = rt::block_on(client->complete_streaming(testing_support::hello(), system, tools));
    ASSERT_TRUE(rx) << name;
    // The first text arrives; after it nothing does, and giving up on the
    // stream neither hangs nor fails.
    bool got_text = false;
    // Other events may come before the first text, so up to ten are looked at. The bound keeps a
    // reply without text from looping on.
    for (int i = 0; i < 10 && !got_text; ++i) {
      // A coroutine lambda reads its captures from the closure object, so the closure is a named
      // local that outlives block_on rather than a temporary.
      auto next = [&]() -> rt::Task<std::optional<StreamEvent>> { co_return co_await rx->recv(); };
      auto item = rt::block_on(rt::timeout(std::chrono::seconds(20), next()));
      // Two layers: the outer optional is empty when the wait timed out, the inner one when the
      // channel was closed. Neither may happen before the first text.
      ASSERT_TRUE(item && *item) << name;
      got_text = (**item).get<StreamEvent::TextDelta>() != nullptr;
    }
    EXPECT_TRUE(got_text) << name;
    // What was sent before the stall may still be on its way; then the
    // waits run out, and no Done ever comes.
    bool stalled = false;
    // A short wait here, since running out of time is the expected result; ten rounds leave room
    // for events already sent.
    for (int i = 0; i < 10 && !stalled; ++i) {
      auto next = [&]() -> rt::Task<std::optional<StreamEvent>> { co_return co_await rx->recv(); };
      auto item = rt::block_on(rt::timeout(std::chrono::milliseconds(200), next()));
      if (!item) {
        stalled = true;
      } else {
        // A closed channel would mean the stream had ended, while a stall must leave it open and
        // silent.
        ASSERT_TRUE(*item) << name;
        EXPECT_FALSE((**item).get<StreamEvent::Done>()) << name;
      }
    }
    // The receiver is destroyed at the end of this round with the stream still stalled. A hang
    // while letting go would show here, before the next client gets its turn.
    EXPECT_TRUE(stalled) << name;
  }
}

}  // namespace
}  // namespace qavo::llm
