// Streamed calls of the OpenAI-style client: framing, reassembly across
// arbitrary network reads, tool calls by index, the final Done, failures
// after the start and a receiver that goes away; every scripted reply read
// both through the channel and in the caller's coroutine (stream_into).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_harness.hpp"
#include "llm/zhipu/client.hpp"
#include "platform/http/sse_parser.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/collecting_sink.hpp"

namespace qavo::llm {
namespace {

using test::Drained;
using test::kHello;
using test::kNoTools;
using test::kUrl;
using test::make_client;

// The data payloads of one reply, framed as events with `eol` ending each
// line; keep-alive comments and a named event are mixed in.
std::string frame(const std::vector<std::string>& payloads, const std::string& eol = "\n") {
  std::string out = ": keep-alive" + eol + eol;
  for (const std::string& p : payloads) out += "event: message" + eol + "data: " + p + eol + eol;
  return out;
}

Expected<rt::Receiver<StreamEvent>> start(LlmClient& client) {
  return rt::block_on(client.complete_streaming(kHello, std::nullopt, kNoTools));
}

// The same reply read by stream_into, in the caller's coroutine.
Drained read_in_place(LlmClient& client) {
  testing::CollectingSink sink;
  auto read = rt::block_on(client.stream_into(kHello, std::nullopt, kNoTools, sink));
  EXPECT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(sink.was_opened);
  Drained out;
  for (const StreamEvent& e : sink.items) {
    out.lines.push_back(test::describe(e));
    if (const auto* d = e.get<StreamEvent::Done>()) out.done = d->response;
  }
  return out;
}

// Streams the scripted body through a fresh client and drains the events;
// stream_into must give the same items.
Drained stream_with(std::vector<Expected<std::string>> items) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  testing::FakeStream script;
  script.chunks = std::move(items);
  http->push_streaming(script);
  http->push_streaming(std::move(script));
  OpenAiClient client = make_client(http);
  auto rx = start(client);
  EXPECT_TRUE(rx);
  if (!rx) return {};
  Drained drained = rt::block_on(test::drain(std::move(*rx)));
  const Drained in_place = read_in_place(client);
  EXPECT_EQ(in_place.lines, drained.lines);
  EXPECT_EQ(in_place.done.has_value(), drained.done.has_value());
  if (in_place.done && drained.done) {
    EXPECT_EQ(test::without_timings(*in_place.done), test::without_timings(*drained.done));
  }
  EXPECT_EQ(http->open_streams(), 0u);
  return drained;
}

Drained stream(const std::vector<std::string>& chunks) { return stream_with({chunks.begin(), chunks.end()}); }

// Reasoning, text with multi-byte characters, two tool calls arriving by
// index out of order (the second named before its id is known), the finish
// reason and a final usage chunk without choices.
const std::vector<std::string> kPayloads = {
    R"({"id":"chatcmpl-s","object":"chat.completion.chunk","model":"gpt-test-1",)"
    R"("choices":[{"delta":{"role":"assistant","reasoning_content":"Let me "}}]})",
    R"({"id":"later-id","model":"later","choices":[{"delta":{"reasoning_content":"think."}}]})",
    R"({"choices":[{"delta":{"content":"Héllo "}}]})",
    R"({"note":"not a chunk, skipped"})",
    R"({"choices":[{"delta":{"content":"lost","tool_calls":[{"id":"no index: the chunk is skipped"}]}}]})",
    R"({"choices":[{"delta":{"content":"wörld 😀"}}]})",
    R"({"choices":[{"delta":{"content":""}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"ls"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"arguments":""}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
    R"("function":{"name":"read","arguments":"{\"pa"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"ä.txt\"}"}}]}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
    R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8,"total_tokens":28,)"
    R"("prompt_tokens_details":{"cached_tokens":3}}})",
    "[DONE]",
};

const std::vector<std::string> kLines = {
    "text:Héllo ", "text:wörld 😀",          "text:", "start::ls", "input:", "start:call_a:read",
    "input:{\"pa", "input:th\":\"ä.txt\"}", "done",
};

LlmResponse expected_reply() {
  LlmResponse r;
  r.message = Message{
      "assistant",
      {ContentBlock::Text{"Héllo wörld 😀"}, ContentBlock::ToolUse{"call_a", "read", {{"path", "ä.txt"}}},
       ContentBlock::ToolUse{"call_b", "ls", json::Value::object()}},
      "Let me think."};
  r.usage = TokenUsage{20, 8, 28, 3, std::nullopt};
  r.stop_reason = "tool_calls";
  r.meta = LlmResponseMeta{"openai",     "gpt-test",   kUrl,
                           "chatcmpl-s", "gpt-test-1", "chat.completion.chunk",
                           std::nullopt, std::nullopt, std::nullopt};
  return r;
}

void expect_full_reply(const Drained& d, const std::string& how) {
  EXPECT_EQ(d.lines, kLines) << how;
  ASSERT_TRUE(d.done) << how;
  EXPECT_TRUE(d.done->meta->first_token_ms) << how;
  EXPECT_TRUE(d.done->meta->duration_ms) << how;
  EXPECT_EQ(test::without_timings(*d.done), expected_reply()) << how;
}

TEST(OpenAiStreaming, AssemblesTheWholeReply) { expect_full_reply(stream({frame(kPayloads)}), "one chunk"); }

TEST(OpenAiStreaming, EveryLineEndingAndBareDataFields) {
  expect_full_reply(stream({frame(kPayloads, "\r\n")}), "CR LF");
  expect_full_reply(stream({frame(kPayloads, "\r")}), "CR");
  std::string bare;
  for (const std::string& p : kPayloads) bare += "data:" + p + "\n\n";
  expect_full_reply(stream({bare}), "data: without the blank");
}

TEST(OpenAiStreaming, SameEventsWhereverTheBytesAreCut) {
  for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
    const std::string text = frame(kPayloads, eol);
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      expect_full_reply(stream(testing::split_at(text, {cut})), "cut at byte " + std::to_string(cut));
      if (HasFailure()) return;  // one broken cut is enough to read
    }
    expect_full_reply(stream(testing::split_every(text, 1)), "one byte per read");
  }
}

TEST(OpenAiStreaming, StreamsWithoutUsageOrToolsOrReasoning) {
  const Drained d =
      stream({frame({R"({"choices":[{"delta":{"content":"a"}}]})",
                     R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})", "[DONE]"})});
  EXPECT_EQ(d.lines, (std::vector<std::string>{"text:a", "text:b", "done"}));
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.done->message, (Message{"assistant", {ContentBlock::Text{"ab"}}, std::nullopt}));
  EXPECT_EQ(d.done->usage, TokenUsage{});
  EXPECT_EQ(d.done->stop_reason, "stop");
  EXPECT_FALSE(d.done->meta->response_id);
}

TEST(OpenAiStreaming, MalformedArgumentsAreMarkedInDone) {
  trace::CaptureSink capture;
  const Drained d = stream({frame({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":)"
                                   R"({"name":"edit","arguments":"{\"a\":"}}]}}]})",
                                   "[DONE]"})});
  ASSERT_TRUE(d.done);
  const auto calls = d.done->tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string marker = calls[0].args.at("__parse_error").get<std::string>();
  EXPECT_TRUE(marker.starts_with("Malformed tool arguments: ")) << marker;
  EXPECT_TRUE(marker.ends_with(". Raw input: {\"a\":")) << marker;
  // Logged once by each of the two reads.
  EXPECT_EQ(capture
                .find("Failed to parse tool arguments JSON for tool 'edit': " +
                      marker.substr(26, marker.size() - 26 - std::string(". Raw input: {\"a\":").size()))
                .size(),
            2u);
}

TEST(OpenAiStreaming, EndsAndFailures) {
  const std::string text = frame({R"({"choices":[{"delta":{"content":"partial"}}]})"});
  struct Case {
    const char* name;
    std::vector<Expected<std::string>> items;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"cut off before [DONE]: no Done, no Error", {text}, {"text:partial"}},
      {"a read error ends with one Error",
       {text, std::unexpected(Error("Stream error: connection reset"))},
       {"text:partial", "error:Stream error: connection reset"}},
      {"the provider's error object ends with one Error",
       {text, frame({R"({"error":{"message":"Rate limit reached","type":"requests"}})",
                     R"({"choices":[{"delta":{"content":"never sent"}}]})"})},
       {"text:partial", "error:Stream error: Rate limit reached"}},
      {"data after [DONE] changes nothing",
       {frame({R"({"choices":[{"delta":{"content":"x"}}]})", "[DONE]", "[DONE]",
               R"({"choices":[{"delta":{"content":"late"}}]})"}),
        std::unexpected(Error("Stream error: reset after the end"))},
       {"text:x", "done"}},
  };
  for (const Case& c : cases) {
    trace::CaptureSink capture;
    const Drained d = stream_with(c.items);
    EXPECT_EQ(d.lines, c.lines) << c.name;
    const bool failed = c.lines.back().starts_with("error:");
    // A failed stream logs its reason once at error level, each of the
    // two reads of it.
    std::size_t error_lines = 0;
    for (const auto& r : capture.records()) error_lines += r.level == trace::Level::Error;
    EXPECT_EQ(error_lines, failed ? 2u : 0u) << c.name;
  }
}

TEST(OpenAiStreaming, ARefusalIsShownAsText) {
  const auto d = stream({frame({
      R"({"choices":[{"delta":{"role":"assistant","content":null,"refusal":""}}]})",
      R"({"choices":[{"delta":{"refusal":"I can't "}}]})",
      R"({"choices":[{"delta":{"refusal":"help."}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
      "[DONE]",
  })});
  EXPECT_EQ(d.lines, (std::vector<std::string>{"text:I can't ", "text:help.", "done"}));
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.done->text(), "I can't help.");
  EXPECT_EQ(d.done->stop_reason, "refusal");
}

TEST(OpenAiStreaming, AnOversizedEventEndsWithOneError) {
  const std::string ok = frame({R"({"choices":[{"delta":{"content":"before"}}]})"});
  const std::string huge = "data: " + std::string(http::SseParser::kDefaultMaxBytes + 1, 'x');
  const Drained d = stream({ok + huge});
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines[0], "text:before");
  EXPECT_TRUE(d.lines[1].starts_with("error:Stream error: server-sent event line longer than")) << d.lines[1];
}

TEST(OpenAiStreaming, RequestAndStartErrors) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  OpenAiClient client = make_client(http).with_max_tokens(5);
  http->push_streaming(testing::FakeStream::ok({frame({"[DONE]"})}));
  auto ok = start(client);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(http->requests()[0].streaming);
  EXPECT_EQ(test::body_text(http->requests()[0]),
            R"({"max_tokens":5,"messages":[{"content":"hello","role":"user"}],"model":"gpt-test",)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  http->push_streaming_error(Error("connection refused").context("Failed to send streaming request to x"));
  auto transport = start(client);
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().message(),
            "Failed to send streaming request: Failed to send streaming request to x");

  http->push_streaming(testing::FakeStream::error(403, "forbidden"));
  auto status = start(client);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            std::string("OpenAI API error at ") + kUrl + " (403 Forbidden): forbidden");

  http->push_streaming(testing::FakeStream::error(502, "bad gateway"));
  http->push_streaming(
      testing::FakeStream::ok({frame({R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"})}));
  auto retried = start(client);
  ASSERT_TRUE(retried);
  EXPECT_EQ(rt::block_on(test::drain(std::move(*retried))).lines,
            (std::vector<std::string>{"text:ok", "done"}));
  EXPECT_EQ(http->pending(), 0u);
}

TEST(ZhipuStreaming, ForwardsToTheWrappedClient) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  http->push_streaming(
      testing::FakeStream::ok({frame({R"({"choices":[{"delta":{"content":"hi"}}]})", "[DONE]"})}));
  ZhipuClient client = ZhipuClient("k", "glm-4").with_http_client(http);
  auto rx = start(client);
  ASSERT_TRUE(rx);
  const Drained d = rt::block_on(test::drain(std::move(*rx)));
  ASSERT_TRUE(d.done);
  EXPECT_EQ(d.done->meta->provider, "zhipu");
  EXPECT_EQ(http->requests()[0].url, "https://open.bigmodel.cn/api/paas/v4/chat/completions");
}

// A body that never ends on its own (within the test): counts the reads
// and tells when it is destroyed.
class EndlessTransport final : public transport::HttpClient {
 public:
  static constexpr int kReads = 100000;
  struct Probe {
    std::atomic<int> reads{0};
    std::promise<void> closed;
  };

  rt::Task<Expected<transport::HttpResponse>> post(std::string, transport::HeaderPairs,
                                                   transport::BodyText) override {
    co_return std::unexpected(Error("not used"));
  }
  rt::Task<Expected<transport::StreamingHttpResponse>> post_streaming(std::string, transport::HeaderPairs,
                                                                      transport::BodyText) override {
    transport::StreamingHttpResponse response;
    response.status = 200;
    response.byte_stream = transport::ByteStream(std::make_unique<Source>(probe));
    co_return response;
  }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

 private:
  class Source final : public transport::ByteSource {
   public:
    explicit Source(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
    ~Source() override { probe_->closed.set_value(); }
    rt::Task<std::optional<Expected<std::string>>> next() override {
      if (++probe_->reads > kReads) co_return std::nullopt;
      co_return Expected<std::string>(std::string(R"(data: {"choices":[{"delta":{"content":"x"}}]})"
                                                  "\n\n"));
    }

   private:
    std::shared_ptr<Probe> probe_;
  };
};

TEST(OpenAiStreaming, AReceiverThatGoesAwayStopsTheReader) {
  auto http = std::make_shared<EndlessTransport>();
  std::future<void> closed = http->probe->closed.get_future();
  OpenAiClient client = OpenAiClient("k", "m").with_http_client(http);
  {
    auto rx = start(client);
    ASSERT_TRUE(rx);
    auto first = rt::block_on(rx->recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(test::describe(*first), "text:x");
  }
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The channel holds kStreamChannelCapacity items: the reader got that far
  // ahead at most, then its next send failed and the body was dropped.
  EXPECT_LE(http->probe->reads.load(), static_cast<int>(kStreamChannelCapacity) + 3);
}

// Read in place, the body is read no further than the sink wants: no item
// is read ahead, and the body is dropped as soon as the sink says so.
TEST(OpenAiStreaming, ASinkThatWantsNoMoreStopsTheReading) {
  auto http = std::make_shared<EndlessTransport>();
  std::future<void> closed = http->probe->closed.get_future();
  OpenAiClient client = OpenAiClient("k", "m").with_http_client(http);
  testing::CollectingSink sink(2);
  ASSERT_TRUE(rt::block_on(client.stream_into(kHello, std::nullopt, kNoTools, sink)));
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(sink.items.size(), 2u);
  EXPECT_EQ(test::describe(sink.items[1]), "text:x");
  EXPECT_EQ(http->probe->reads.load(), 2);
}

// A streamed call ends at the reply's head, but its transport holds the
// request's body until the body has been read (a transfer may still be
// sending it). The client's next request meanwhile is written into another
// buffer, and the first body's bytes stay as they were sent.
TEST(OpenAiStreaming, ABodyStillHeldByItsStreamIsNotWrittenOver) {
  auto http = std::make_shared<testing::FakeHttpClient>();
  // More events than the channel holds: the reader, and with it the open
  // stream, waits until the test reads.
  std::vector<std::string> payloads(kStreamChannelCapacity + 10,
                                    R"({"choices":[{"delta":{"content":"x"}}]})");
  payloads.push_back("[DONE]");
  http->push_streaming(testing::FakeStream::ok({frame(payloads)}));
  http->push_response(200, R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],)"
                           R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  OpenAiClient client = make_client(http);
  auto rx = start(client);
  ASSERT_TRUE(rx) << rx.error().to_string();

  const std::vector<Message> other = {Message::user(std::string(4096, 'q'))};
  auto second = rt::block_on(client.complete(other, std::string("another system text"), kNoTools));
  ASSERT_TRUE(second) << second.error().to_string();
  auto requests = http->requests();
  ASSERT_EQ(requests.size(), 2u);
  if (auto held = requests[0].sent.lock()) {
    EXPECT_EQ(*held, requests[0].text);
  } else {
    ADD_FAILURE() << "the open stream let go of its request's body";
  }
  EXPECT_NE(requests[1].text.find("another system text"), std::string::npos);

  const Drained drained = rt::block_on(test::drain(std::move(*rx)));
  EXPECT_EQ(drained.lines.back(), "done");
  // Let go once the stream is gone, on the reader's thread: waited for, bounded.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!requests[0].sent.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(requests[0].sent.expired());
}

}  // namespace
}  // namespace qavo::llm
