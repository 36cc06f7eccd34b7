// Waiting calls of the OpenAI-style client and its Zhipu preset: the
// request, the reply mapping, the errors and what reaches the log.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client_harness.hpp"
#include "llm/openai/tool_arguments.hpp"
#include "llm/zhipu/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "platform/trace/span.hpp"
#include "support/sleep_log.hpp"

namespace qavo::llm {
namespace {

using test::kHello;
using test::kNoTools;
using test::kUrl;
using test::make_client;

constexpr const char* kUsage = R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})";

Expected<LlmResponse> complete(LlmClient& client, const std::optional<std::string>& system = std::nullopt) {
  return rt::block_on(client.complete(kHello, system, kNoTools));
}

// A reply whose only choice carries this message object.
std::string reply_with(const std::string& message) {
  return R"({"choices":[{"message":)" + message + R"(,"finish_reason":"stop"}],)" + kUsage + "}";
}

TEST(OpenAiComplete, SendsOneBearerHeaderAndTheBodyToTheConfiguredUrl) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(200, reply_with(R"({"content":"hi"})"));
  OpenAiClient client = make_client(http).with_temperature(0.5f).with_max_tokens(100);
  ASSERT_TRUE(complete(client, "sys"));

  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kUrl);
  EXPECT_FALSE(requests[0].streaming);
  EXPECT_EQ(requests[0].headers, (transport::HeaderPairs{{"Authorization", "Bearer sk-secret-key"}}));
  EXPECT_EQ(
      test::body_text(requests[0]),
      R"({"max_tokens":100,"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}],)"
      R"("model":"gpt-test","temperature":0.5})");
}

TEST(OpenAiComplete, MapsTheFirstChoiceUsageAndMetadata) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(200, R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-test-0613","extra":1,
    "choices":[{"message":{"content":"Looking.","reasoning_content":"think","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
        {"id":"c2","type":"function","function":{"name":"ls","arguments":"  "}}]},
      "finish_reason":"tool_calls"},
      {"message":{"content":"ignored second choice"},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":99,"prompt_tokens_details":{"cached_tokens":4}}})");
  OpenAiClient client = make_client(http);
  auto r = complete(client);
  ASSERT_TRUE(r) << r.error().to_string();

  ASSERT_TRUE(r->meta && r->meta->duration_ms);
  LlmResponse expected;
  expected.message =
      Message{"assistant",
              {ContentBlock::Text{"Looking."}, ContentBlock::ToolUse{"c1", "read", {{"path", "a"}}},
               ContentBlock::ToolUse{"c2", "ls", json::Value::object()}},
              "think"};
  // The total is the provider's, not recomputed.
  expected.usage = TokenUsage{12, 7, 99, 4, std::nullopt};
  expected.stop_reason = "tool_calls";
  expected.meta =
      LlmResponseMeta{"openai",          "gpt-test",   kUrl,         "chatcmpl-1", "gpt-test-0613",
                      "chat.completion", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(test::without_timings(*r), expected);
}

TEST(OpenAiComplete, ReplyMessagesToBlocks) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<ContentBlock> blocks;
  };
  const std::vector<Case> cases = {
      {"null content and two calls",
       R"({"content":null,"tool_calls":[{"id":"a","function":{"name":"x","arguments":"{}"}},)"
       R"({"id":"b","function":{"name":"y","arguments":"[1,2]"}}]})",
       {ContentBlock::ToolUse{"a", "x", json::Value::object()}, ContentBlock::ToolUse{"b", "y", {1, 2}}}},
      {"empty content and a call with empty arguments",
       R"({"content":"","tool_calls":[{"id":"a","function":{"name":"x","arguments":""}}]})",
       {ContentBlock::ToolUse{"a", "x", json::Value::object()}}},
      {"no content at all", R"({})", {}},
  };
  for (const Case& c : cases) {
    auto http = std::make_shared<testing::FakeHttpClient>();
    http->push_response(200, reply_with(c.message));
    OpenAiClient client = make_client(http);
    auto r = complete(client);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->message.content, c.blocks) << c.name;
    EXPECT_EQ(r->message.reasoning_content, std::nullopt) << c.name;
  }
}

TEST(OpenAiComplete, ARefusalIsTheReplysTextAndStopReason) {
  struct Case {
    const char* name;
    std::string choice;
    std::string text;
    std::string stop_reason;
  };
  const std::vector<Case> cases = {
      {"the refusal field",
       R"({"message":{"content":null,"refusal":"I can't help."},"finish_reason":"stop"})", "I can't help.",
       "refusal"},
      {"a refusal cut at the limit", R"({"message":{"refusal":"I can"},"finish_reason":"length"})", "I can",
       "length"},
      {"the content filter", R"({"message":{"content":null},"finish_reason":"content_filter"})", "",
       "content_filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<testing::FakeHttpClient>();
    http->push_response(200, R"({"choices":[)" + c.choice + "]," + kUsage + "}");
    OpenAiClient client = make_client(http);
    auto r = complete(client);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->text(), c.text);
    EXPECT_EQ(r->stop_reason, c.stop_reason);
    EXPECT_EQ(r->is_refusal(), c.stop_reason != "length");
  }
}

TEST(ParseToolArguments, BlankIsEmptyObjectAndMalformedIsMarked) {
  trace::CaptureSink capture;
  EXPECT_EQ(openai::parse_tool_arguments("t", ""), json::Value::object());
  EXPECT_EQ(openai::parse_tool_arguments("t", " \n\t "), json::Value::object());
  EXPECT_EQ(openai::parse_tool_arguments("t", R"("just a string")"), json::Value("just a string"));
  EXPECT_TRUE(capture.records().empty());

  const std::string raw = R"({"path": "a.txt")";
  const json::Value marked = openai::parse_tool_arguments("read", raw);
  ASSERT_TRUE(marked.is_object());
  ASSERT_EQ(marked.size(), 1u);
  const std::string text = marked.at(std::string(openai::kParseErrorKey)).get<std::string>();
  EXPECT_TRUE(text.starts_with("Malformed tool arguments: ")) << text;
  EXPECT_TRUE(text.ends_with(". Raw input: " + raw)) << text;
  // Something of the reader's own message sits between the two.
  EXPECT_GT(text.size(), std::string("Malformed tool arguments: . Raw input: ").size() + raw.size());
  const auto warnings = capture.records();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, trace::Level::Warn);
  EXPECT_TRUE(warnings[0].message.starts_with("Failed to parse tool arguments JSON for tool 'read': "))
      << warnings[0].message;
}

TEST(OpenAiComplete, UnreadableRepliesFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no usage", R"({"choices":[{"message":{"content":"hi"}}]})", "Failed to parse OpenAI response"},
      {"null usage", R"({"choices":[{"message":{"content":"hi"}}],"usage":null})",
       "Failed to parse OpenAI response"},
      {"choice without message", std::string(R"({"choices":[{"finish_reason":"stop"}],)") + kUsage + "}",
       "Failed to parse OpenAI response"},
      {"tool call without id", reply_with(R"({"tool_calls":[{"function":{"name":"x","arguments":"{}"}}]})"),
       "Failed to parse OpenAI response"},
      {"negative token count",
       R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":0,"total_tokens":0}})",
       "Failed to parse OpenAI response"},
      {"not JSON", "<html>oops</html>", "Failed to parse OpenAI response"},
      {"no choices", std::string(R"({"choices":[],)") + kUsage + "}", "No choices"},
  };
  for (const Case& c : cases) {
    auto http = std::make_shared<testing::FakeHttpClient>();
    http->push_response(200, c.body);
    OpenAiClient client = make_client(http);
    auto r = complete(client);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // A parse failure keeps the reader's reason as its cause.
    if (c.message != "No choices") {
      EXPECT_EQ(r.error().chain().size(), 2u) << c.name;
    }
  }
}

TEST(OpenAiComplete, ErrorStatusesCarryUrlStatusAndBody) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(401, R"({"error":{"message":"bad key"}})");
  OpenAiClient client = make_client(http);
  auto r = complete(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("OpenAI API error at ") + kUrl +
                                     R"( (401 Unauthorized): {"error":{"message":"bad key"}})");
  EXPECT_EQ(http->requests().size(), 1u);  // not retried

  // Retryable statuses are sent again; the give-up error names the last one.
  http->push_response(503, "busy");
  http->push_response(200, reply_with(R"({"content":"ok"})"));
  auto retried = complete(client);
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(retried->text(), "ok");
  EXPECT_EQ(http->requests().size(), 3u);

  OpenAiClient once = make_client(http).with_retry_config(test::no_wait_retries(0));
  http->push_response(429, "slow down");
  auto gave_up = complete(once);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message(),
            "LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow down");
  EXPECT_EQ(http->pending(), 0u);
}

TEST(OpenAiClient, RetryAfterIsWaitedByBothOperations) {
  struct Case {
    const char* name;
    bool streaming;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {
      {"waiting", false, "2", std::chrono::seconds(2)},
      {"waiting, none given", false, std::nullopt, std::chrono::milliseconds(750)},
      {"waiting, beyond the limit", false, "301", std::chrono::milliseconds(750)},
      {"streaming", true, "1.5", std::chrono::milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<testing::FakeHttpClient>();
    auto sleeps = std::make_shared<testing::SleepLog>();
    // The default policy, 1000 ms first: only the recorded waits are instant.
    OpenAiClient client = make_client(http)
                              .with_retry_config(retry::RetryConfig{})
                              .with_retry_env(testing::recording_env(sleeps));
    if (c.streaming) {
      http->push_streaming(testing::FakeStream::error(429, "slow", c.retry_after));
      http->push_streaming(testing::FakeStream::ok({"data: [DONE]\n\n"}));
      ASSERT_TRUE(rt::block_on(client.complete_streaming(kHello, std::nullopt, kNoTools)));
    } else {
      http->push_response(429, "slow", c.retry_after);
      http->push_response(200, reply_with(R"({"content":"ok"})"));
      ASSERT_TRUE(complete(client));
    }
    EXPECT_EQ(sleeps->sleeps(), (std::vector<std::chrono::milliseconds>{c.wait}));
    EXPECT_EQ(http->pending(), 0u);
  }
}

TEST(OpenAiComplete, TransportErrorsPassUnchangedAndStayInTheDebugLog) {
  trace::CaptureSink capture;
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_error(Error("connection refused").context("Failed to send request to https://llm.test"));
  OpenAiClient client = make_client(http);
  auto r = complete(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"Failed to send request to https://llm.test", "connection refused"}));
  EXPECT_EQ(http->requests().size(), 1u);  // never retried

  const auto lines =
      capture.find("[DEBUG] HTTP error: Failed to send request to https://llm.test: connection refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, trace::Level::Debug);
}

TEST(OpenAiComplete, TheKeyNeverReachesTheLog) {
  trace::CaptureSink capture;
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(500, "oops");
  http->push_error(Error("reset"));
  http->push_response(200,
                      reply_with(R"({"tool_calls":[{"id":"a","function":{"name":"x","arguments":"{"}}]})"));
  OpenAiClient client = make_client(http);
  EXPECT_FALSE(complete(client));
  EXPECT_TRUE(complete(client));
  ASSERT_FALSE(capture.records().empty());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("sk-secret-key"), std::string::npos) << record.message;
    for (const auto& [key, value] : record.fields)
      EXPECT_EQ(trace::to_display(value).find("sk-secret-key"), std::string::npos) << key;
  }
}

// The usage a call recorded on a span that declares the usage fields.
// The scripted transport never suspends, so the whole call runs on the
// thread that entered the span and the guard may span the co_await.
rt::Task<std::vector<trace::SpanFieldRecord>> usage_recorded_by(OpenAiClient& client) {
  trace::CaptureSink capture;
  trace::Span span("call", {{"qavo.llm.prompt_tokens", trace::FieldType::U64},
                            {"qavo.llm.completion_tokens", trace::FieldType::U64},
                            {"qavo.llm.total_tokens", trace::FieldType::U64},
                            {"qavo.llm.stop_reason", trace::FieldType::String}});
  const std::optional<std::string> no_system;
  {
    auto entered = span.enter();
    (void)co_await client.complete(kHello, no_system, kNoTools);
  }
  co_return capture.span_records();
}

TEST(OpenAiComplete, RecordsUsageOnlyAfterASuccessfulReply) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(200, reply_with(R"({"content":"hi"})"));
  http->push_response(200, R"({"choices":[]})");
  OpenAiClient client = make_client(http);
  std::map<std::string, trace::Value> fields;
  for (const auto& r : rt::block_on(usage_recorded_by(client))) fields[r.field] = r.value;
  EXPECT_EQ(fields, (std::map<std::string, trace::Value>{{"qavo.llm.prompt_tokens", std::uint64_t{10}},
                                                         {"qavo.llm.completion_tokens", std::uint64_t{5}},
                                                         {"qavo.llm.total_tokens", std::uint64_t{15}},
                                                         {"qavo.llm.stop_reason", std::string("stop")}}));
  EXPECT_TRUE(rt::block_on(usage_recorded_by(client)).empty());
}

TEST(OpenAiClientSettings, UrlIsTheNormalisedOriginAndThePath) {
  struct Case {
    std::string base, path, url;
  };
  const std::vector<Case> cases = {
      {"https://h.test/v1/", "/v1/chat/completions", "https://h.test/v1/chat/completions"},
      {"http://127.0.0.1:8080//", "api/chat", "http://127.0.0.1:8080/api/chat"},
      {"https://h.test/api/v1", "", "https://h.test/api/"},
  };
  for (const Case& c : cases) {
    OpenAiClient client = OpenAiClient("k", "m").with_base_url(c.base).with_chat_completions_path(c.path);
    EXPECT_EQ(client.url(), c.url) << c.base << " + " << c.path;
  }
  const OpenAiClient defaults("k", "m");
  EXPECT_EQ(defaults.url(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(defaults.provider_name(), "openai");
  EXPECT_EQ(defaults.retry_config(), retry::RetryConfig{});
  EXPECT_FALSE(defaults.temperature());
  EXPECT_FALSE(defaults.max_tokens());
}

TEST(ZhipuClient, SendsToTheZhipuPathAndReportsZhipu) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_response(200, reply_with(R"({"content":"ni hao"})"));
  http->push_response(400, "bad");
  ZhipuClient client =
      ZhipuClient("zk", "glm-4").with_http_client(http).with_retry_config(test::no_wait_retries());
  EXPECT_EQ(client.inner().url(), "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  auto r = complete(client);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->meta->provider, "zhipu");
  EXPECT_EQ(r->meta->request_url, "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  EXPECT_EQ(http->requests()[0].headers, (transport::HeaderPairs{{"Authorization", "Bearer zk"}}));
  auto failed = complete(client);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "OpenAI API error at https://open.bigmodel.cn/api/paas/v4/chat/completions (400 Bad Request)"))
      << failed.error().message();

  // Another origin keeps the Zhipu path; the other settings reach the body.
  ZhipuClient local = ZhipuClient("zk", "glm-4")
                          .with_base_url("http://127.0.0.1:9/v1/")
                          .with_temperature(1.0f)
                          .with_max_tokens(8)
                          .with_http_client(http);
  EXPECT_EQ(local.inner().url(), "http://127.0.0.1:9/api/paas/v4/chat/completions");
  EXPECT_EQ(local.inner().provider_name(), "zhipu");
  http->push_response(200, reply_with(R"({"content":"x"})"));
  ASSERT_TRUE(complete(local));
  EXPECT_EQ(
      test::body_text(http->requests().back()),
      R"({"max_tokens":8,"messages":[{"content":"hello","role":"user"}],"model":"glm-4","temperature":1.0})");
}

}  // namespace
}  // namespace qavo::llm
