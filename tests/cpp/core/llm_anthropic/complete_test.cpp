// The waiting call: how a reply becomes a response, which replies fail and
// with what text, and which are sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "llm/anthropic/reply.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::llm::anthropic_test {
namespace {

using ::testing::HasSubstr;

// Runs the call to its end on the test's own thread. The client is taken by value, so one built by
// chained setters stays alive until `block_on` returns.
Expected<LlmResponse> complete(AnthropicClient client) {
  return rt::block_on(client.complete(kConversation, std::nullopt, {}));
}

TEST(AnthropicComplete, MapsBlocksUsageAndMetadata) {
  Fixture f;
  f.http->push_response(200, R"({
    "id": "msg_1", "model": "claude-test-2", "type": "message", "role": "assistant",
    "content": [
      {"type": "text", "text": "first"},
      {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {"path": "a.txt"}},
      {"type": "text", "text": "second"}
    ],
    "stop_reason": "tool_use",
    "usage": {"input_tokens": 10, "output_tokens": 5, "cache_read_input_tokens": 100,
              "cache_creation_input_tokens": null}
  })");
  // The provider name set here has to show up in the metadata alone; the model sent stays
  // "claude-test", while "claude-test-2" is what the reply claims.
  auto r = complete(f.client().with_provider_name("claude"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_EQ(r->message.content, (std::vector<ContentBlock>{
                                    ContentBlock::Text{"first"},
                                    ContentBlock::ToolUse{"toolu_1", "read", json::Value{{"path", "a.txt"}}},
                                    ContentBlock::Text{"second"}}));
  EXPECT_FALSE(r->message.reasoning_content);
  // The total is worked out by the client, as the reply has none: 10 + 5 = 15. The 100 tokens read
  // from the cache are kept beside it and not added in, and the null creation counter becomes an
  // absent one.
  EXPECT_EQ(r->usage, (TokenUsage{10, 5, 15, 100, std::nullopt}));
  EXPECT_EQ(r->stop_reason, "tool_use");
  ASSERT_TRUE(r->meta);
  EXPECT_EQ(r->meta->provider, "claude");
  EXPECT_EQ(r->meta->request_model, "claude-test");
  EXPECT_EQ(r->meta->request_url, kUrl);
  EXPECT_EQ(r->meta->response_id, "msg_1");
  EXPECT_EQ(r->meta->response_model, "claude-test-2");
  EXPECT_EQ(r->meta->response_object, "message");
  // The reply arrives whole, so there is no first token to time. The duration differs from run to
  // run, hence only its presence is checked.
  EXPECT_FALSE(r->meta->first_token_ms);
  EXPECT_TRUE(r->meta->duration_ms);
}

TEST(AnthropicComplete, ReasoningBlocksKeepTheirTextBesideTheContent) {
  Fixture f;
  f.http->push_response(200, R"({
    "content": [
      {"type": "thinking", "thinking": "look at the file", "signature": "sig"},
      {"type": "redacted_thinking", "data": "opaque"},
      {"type": "thinking", "thinking": "then answer", "signature": "sig2"},
      {"type": "text", "text": "done"}
    ],
    "stop_reason": "end_turn", "usage": {"input_tokens": 1, "output_tokens": 2}
  })");
  auto r = complete(f.client());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->message.content, (std::vector<ContentBlock>{ContentBlock::Text{"done"}}));
  // The two readable texts are joined by one blank line. The redacted block between them adds
  // neither text nor a second separator.
  EXPECT_EQ(r->message.reasoning_content, "look at the file\n\nthen answer");
  // The blocks themselves, signatures and opaque data included, for the next request.
  EXPECT_EQ(r->message.thinking,
            (std::vector<ThinkingBlock>{ThinkingBlock::Thinking{"look at the file", "sig"},
                                        ThinkingBlock::Redacted{"opaque"},
                                        ThinkingBlock::Thinking{"then answer", "sig2"}}));
  // Absent metadata stays absent; cache counters too.
  EXPECT_EQ(r->usage, (TokenUsage{1, 2, 3, std::nullopt, std::nullopt}));
  // The missing model is not filled in from the request, although the client knows it: these
  // fields report only what the provider said.
  EXPECT_FALSE(r->meta->response_id);
  EXPECT_FALSE(r->meta->response_model);
  EXPECT_FALSE(r->meta->response_object);
}

TEST(AnthropicComplete, UnreadableSuccessRepliesFailWithoutRetry) {
  struct Case {
    const char* name;
    const char* body;
    const char* cause;
  };
  // Each body breaks one rule of the reply's shape. A null stop reason is an error here, whereas a
  // null cache counter in the first test is accepted as absent.
  const Case cases[] = {
      {"not JSON", "<html>gateway</html>", "expected value"},
      {"no content", R"({"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})",
       "missing field `content`"},
      {"null stop reason",
       R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})",
       "invalid type: null"},
      {"no usage", R"({"content":[],"stop_reason":"end_turn"})", "missing field `usage`"},
      {"tool use without input",
       R"({"content":[{"type":"tool_use","id":"t","name":"n"}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})",
       "missing field `input`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The same reply is queued twice so that a wrongly repeated request would find an answer and
    // show up as a count of 2, rather than fail for want of a scripted reply.
    f.http->push_response(200, c.body);
    f.http->push_response(200, c.body);
    auto r = complete(f.client());
    ASSERT_FALSE(r);
    // `message()` gives the outer text alone, which is the same for every case; the cause that
    // tells the cases apart appears only in `to_string()`.
    EXPECT_EQ(r.error().message(), "Failed to parse Anthropic response");
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.cause));
    EXPECT_EQ(f.http->requests().size(), 1u);
  }
}

// Blocks of kinds the client does not know (the provider's own tool calls
// and their results) are left out, as the streamed reply leaves them out.
TEST(AnthropicComplete, BlocksOfUnknownKindsAreSkipped) {
  Fixture f;
  f.http->push_response(200, R"({
    "content": [
      {"type": "text", "text": "searching"},
      {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "q"}},
      {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": []},
      {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {}},
      {"type": "some_later_kind"}
    ],
    "stop_reason": "tool_use", "usage": {"input_tokens": 1, "output_tokens": 1}
  })");
  auto r = complete(f.client());
  ASSERT_TRUE(r) << r.error().to_string();
  // The `server_tool_use` block has the same id, name and input fields as a `tool_use`, so it is
  // the type alone that keeps it out. The order of the remaining blocks is unchanged, and an empty
  // input stays an empty object instead of turning into null.
  EXPECT_EQ(r->message.content,
            (std::vector<ContentBlock>{ContentBlock::Text{"searching"},
                                       ContentBlock::ToolUse{"toolu_1", "read", json::Value::object()}}));
}

// A provider that never answers: each attempt ends at the idle limit and
// is retried like a reset connection; the spent retries are final.
TEST(AnthropicComplete, ASilentProviderIsGivenUpAfterTheIdleLimit) {
  Fixture f;
  // One silence for each attempt of the default retry settings: the first try and three repeats.
  // The three waits between them are only recorded, so the test really waits just for the idle
  // limits, about 4 × 20 ms.
  for (int i = 0; i < 4; ++i) f.http->push_silence();
  auto r = complete(f.client().with_idle_timeout(std::chrono::milliseconds(20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "LLM API request failed after 4 attempts: No reply from the model provider within 20ms");
  EXPECT_EQ(r.error().retry(), Error::Retry::final);
  EXPECT_EQ(f.http->requests().size(), 4u);
  EXPECT_EQ(f.sleeps->sleeps().size(), 3u);
}

TEST(AnthropicComplete, FailedCallsCarryTheirCause) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::string>> replies;  // status 0: a transport error
    // Counts the repeats after the first attempt, so 2 allows three requests and 0 allows one.
    std::uint32_t max_retries;
    std::string error;
    std::size_t attempts;
  };
  // The first three cases allow three retries and still stop after one request, which shows that
  // the kind of failure decides before the count does. A plain transport error keeps its own text,
  // with nothing put in front. Once retries are spent, the message names only the last reply:
  // after 429, 529 and 503 it shows 503 and "down".
  const Case cases[] = {
      {"transport error passes unchanged",
       {{0, "Failed to send request to x"}},
       3,
       "Failed to send request to x",
       1},
      {"client error names url, status and body",
       {{400, R"({"error":"bad"})"}},
       3,
       std::string("Anthropic API error at ") + kUrl + R"( (400 Bad Request): {"error":"bad"})",
       1},
      {"unauthorized is not retried",
       {{401, "no key"}},
       3,
       std::string("Anthropic API error at ") + kUrl + " (401 Unauthorized): no key",
       1},
      {"retryable until the attempts run out",
       {{429, "slow"}, {529, "overloaded"}, {503, "down"}},
       2,
       "LLM API request failed after 3 attempts. Last status: 503 Service Unavailable Body: down",
       3},
      {"a single attempt",
       {{429, "slow"}},
       0,
       "LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [status, body] : c.replies) {
      // No HTTP reply has status 0, so it can stand for a request that got no reply at all; the
      // second half of the pair is then the error's text instead of a body.
      if (status == 0)
        f.http->push_error(Error(body));
      else
        f.http->push_response(status, body);
    }
    retry::RetryConfig config;
    config.max_retries = c.max_retries;
    auto r = complete(f.client().with_retry_config(config));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(f.http->requests().size(), c.attempts);
    // Waits fall between attempts and none follows the last: three attempts record two. Each case
    // has at least one attempt, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(f.sleeps->sleeps().size(), c.attempts - 1);
  }
}

TEST(AnthropicComplete, RetriesAfterABackoffThenSucceeds) {
  Fixture f;
  // Two different server errors, to show that 500 is retried as well as 503 and that the second
  // wait grows from the first.
  f.http->push_response(503, "down");
  f.http->push_response(500, "oops");
  f.http->push_response(200, R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                             R"("usage":{"input_tokens":1,"output_tokens":1}})");
  auto r = complete(f.client());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text(), "ok");
  const auto requests = f.http->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every attempt sends the same request anew: its one text, not a copy.
  EXPECT_EQ(requests[0].body, requests[2].body);
  const auto same_text = [](const qavo::testing::RecordedRequest& a,
                            const qavo::testing::RecordedRequest& b) {
    // Two pointers share an owner when neither is ordered before the other. Comparing the bodies,
    // as above, would also pass for two equal copies; this check fails if an attempt builds its
    // own text.
    return !a.sent.owner_before(b.sent) && !b.sent.owner_before(a.sent);
  };
  EXPECT_TRUE(same_text(requests[0], requests[2]));
  // Seed 0: 1000 ms less a quarter, then 2000 ms moved within its quarter.
  const auto sleeps = f.sleeps->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::milliseconds(750));
  // A quarter of 2000 ms is 500 ms, which gives 1500 to 2500 with both ends allowed.
  EXPECT_GE(sleeps[1], std::chrono::milliseconds(1500));
  EXPECT_LE(sleeps[1], std::chrono::milliseconds(2500));
}

TEST(AnthropicComplete, RetryAfterIsWaitedAsForStreams) {
  struct Case {
    const char* retry_after;
    std::chrono::milliseconds wait;
  };
  // The header counts seconds, may have a fraction and may be padded with spaces: " 0.25 " becomes
  // 250 ms. A value over the limit is not cut down to it but dropped, and the wait is then the
  // first backoff of seed 0, 1000 − 250 = 750 ms.
  const Case cases[] = {
      {"2", std::chrono::seconds(2)},
      {" 0.25 ", std::chrono::milliseconds(250)},
      {"301", std::chrono::milliseconds(750)},  // beyond the limit: the backoff
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    Fixture f;
    f.http->push_response(429, "slow", c.retry_after);
    f.http->push_response(200, R"({"content":[],"stop_reason":"end_turn",)"
                               R"("usage":{"input_tokens":1,"output_tokens":1}})");
    ASSERT_TRUE(complete(f.client()));
    // Comparing the whole list also proves that the header's wait replaces the backoff: one 429
    // gives exactly one entry, not two.
    EXPECT_EQ(f.sleeps->sleeps(), (std::vector<std::chrono::milliseconds>{c.wait}));
  }
}

TEST(AnthropicClient, NothingLogsTheApiKey) {
  const std::string key = "sk-secret-4711";
  // Has to exist before the calls below, or their records would not be captured.
  trace::CaptureSink capture;  // every level, debug included
  Fixture f;
  f.http->push_response(503, "down");
  f.http->push_response(200, R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                             R"("usage":{"input_tokens":1,"output_tokens":1}})");
  // The script covers both operations in turn. The waiting call uses up the 503 and the 200; the
  // streaming call then meets a 429 on opening, is sent again, and gets a stream that breaks at
  // its first chunk.
  f.http->push_streaming(testing::FakeStream::error(429, "slow", "1"));
  testing::FakeStream broken;
  broken.chunks.emplace_back(std::unexpected(Error("Stream error: reset")));
  f.http->push_streaming(std::move(broken));
  // Built by hand because the fixture's own client has a fixed key. No base URL is set, yet
  // nothing leaves the process, since the fake transport takes the requests.
  auto client = AnthropicClient(key, "m").with_http_client(f.http).with_retry_env(f.client_env());
  ASSERT_TRUE(rt::block_on(client.complete(kConversation, std::nullopt, {})));
  auto rx = rt::block_on(client.complete_streaming(kConversation, std::nullopt, {}));
  ASSERT_TRUE(rx) << rx.error().to_string();
  // Reads the stream to its end, so its failure has happened before the records are looked at; the
  // events themselves do not matter here.
  drain(*rx);
  // The retries and the stream failure did log; none of it names the key.
  ASSERT_GE(capture.records().size(), 3u);
  // The minimum of three records matters to this loop, which would pass without checking anything
  // if the capture were empty.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
    for (const auto& [name, value] : r.fields) {
      // A field can hold other kinds of value; only those that hold text are searched.
      if (auto* text = std::get_if<std::string>(&value)) {
        EXPECT_EQ(text->find(key), std::string::npos) << name;
      }
    }
  }
}

TEST(AnthropicReplyDebug, NamesEveryField) {
  // The reply mixes present and absent optional fields so that both forms show: `Some(3)` for a
  // counter that was sent, `None` for one that was not. Required fields are printed bare, quotes
  // inside a text are escaped, and a tool's input is printed as compact JSON.
  auto reply = json::from_text<anthropic::AnthropicResponse>(
      R"({"id":"msg_1","content":[{"type":"text","text":"hi \"you\""},{"type":"tool_use","id":"t","name":"n","input":{"a":1}}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3}})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(
      anthropic::debug_string(*reply),
      R"(AnthropicResponse { id: Some("msg_1"), model: None, response_type: None, content: [Text { text: "hi \"you\"" }, )"
      R"(ToolUse { id: "t", name: "n", input: {"a":1} }], stop_reason: "end_turn", usage: AnthropicUsage { )"
      R"(input_tokens: 1, output_tokens: 2, cache_read_input_tokens: Some(3), cache_creation_input_tokens: None } })");
}

}  // namespace
}  // namespace qavo::llm::anthropic_test
