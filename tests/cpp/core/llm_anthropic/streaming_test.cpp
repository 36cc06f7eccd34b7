// The streamed call: the items a receiver gets for a reply however its bytes
// are cut, how a stream ends (done, failed, cut off), and the reader's life;
// the endings read in the caller's coroutine (stream_into) as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "client_fixture.hpp"
#include "llm/anthropic/stream_assembler.hpp"
#include "platform/http/sse_parser.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "platform/trace/span.hpp"
#include "stream_script.hpp"
#include "support/collecting_sink.hpp"

namespace qavo::llm::anthropic_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits only until the stream is open. A failure to open is the returned error; whatever goes
// wrong later arrives as an item of the receiver.
Expected<rt::Receiver<StreamEvent>> open(AnthropicClient& client) {
  return rt::block_on(client.complete_streaming(kConversation, std::nullopt, {}));
}

// The items of a reply whose body arrives in these chunks.
std::vector<StreamEvent> stream_events(Fixture& f, AnthropicClient& client,
                                       std::vector<Expected<std::string>> chunks) {
  testing::FakeStream script;
  script.chunks = std::move(chunks);
  // The script must be queued before the call is opened, since the request is answered from that
  // queue.
  f.http->push_streaming(std::move(script));
  auto rx = open(client);
  if (!rx) {
    // A fatal assertion cannot be used in a function that returns a value, so a failed opening is
    // recorded here and an empty list returned. Callers check the size before they index the
    // items.
    ADD_FAILURE() << rx.error().to_string();
    return {};
  }
  return drain(*rx);
}

// The items of the same reply read by stream_into.
std::vector<StreamEvent> read_in_place(Fixture& f, AnthropicClient& client,
                                       std::vector<Expected<std::string>> chunks) {
  testing::FakeStream script;
  script.chunks = std::move(chunks);
  f.http->push_streaming(std::move(script));
  testing::CollectingSink sink;
  // The call returns once the reply is over, with the items left in the sink. A stream that breaks
  // midway must still give success here: its error is the sink's last item, which lets the failure
  // tests compare this list with the receiver's.
  auto read = rt::block_on(client.stream_into(kConversation, std::nullopt, {}, sink));
  if (!read) ADD_FAILURE() << read.error().to_string();
  EXPECT_TRUE(sink.was_opened);
  return std::move(sink.items);
}

// Turns each string into a successful chunk, so it serves only bodies without a transport failure;
// those go to stream_events directly.
std::vector<std::string> stream_items(Fixture& f, AnthropicClient& client,
                                      const std::vector<std::string>& chunks) {
  return describe_all(stream_events(f, client, {chunks.begin(), chunks.end()}));
}

// A reply with text in several scripts (two- to four-byte characters) and a
// tool call whose arguments come in pieces.
const std::vector<std::string> kReply = {
    sse::message_start(),
    sse::ping(),
    sse::text_start(0),
    sse::text(0, "Héllo, "),
    sse::text(0, "世界 "),
    sse::text(0, "🎉"),
    sse::block_stop(0),
    sse::tool_start(1, "toolu_1", "read"),
    sse::json_piece(1, R"({"pa)"),
    sse::json_piece(1, R"(th": "a.t)"),
    sse::json_piece(1, R"(xt"})"),
    sse::block_stop(1),
    sse::message_delta("tool_use", 7),
    sse::message_stop(),
};

// Each text or argument piece is an item of its own, while pings, block stops and the message
// delta give none. The last item holds the assembled reply: the three texts joined, the arguments
// parsed from {"path": "a.txt"}, and usage 10/7/17, which is 10 input tokens from the start, 7
// output tokens from the message delta and their sum.
const std::vector<std::string> kReplyItems = {
    "text Héllo, ",
    "text 世界 ",
    "text 🎉",
    "tool toolu_1 read",
    R"(input {"pa)",
    R"(input th": "a.t)",
    R"(input xt"})",
    R"(done {"role":"assistant","content":[{"type":"text","text":"Héllo, 世界 🎉"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a.txt"}}]} usage 10/7/17 stop tool_use)",
};

TEST(AnthropicStreaming, EveryCutOfTheBytesGivesTheSameItems) {
  // Line ends of every kind; a CR LF pair cut in two stays one line end.
  for (const std::string_view eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(eol == "\n" ? "LF" : eol == "\r\n" ? "CRLF" : "CR");
    Fixture f;
    auto client = f.client();
    const std::string bytes = sse::frame(kReply, eol);
    // The uncut body goes first, and fatally: if the framing itself is not understood, the test
    // stops here instead of failing at the cuts.
    ASSERT_EQ(stream_items(f, client, {bytes}), kReplyItems);
    // Cut once at every byte boundary, through characters and line ends.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      ASSERT_EQ(stream_items(f, client, testing::split_at(bytes, {cut})), kReplyItems) << "cut at " << cut;
    }
    // One byte per chunk.
    EXPECT_EQ(stream_items(f, client, testing::split_every(bytes, 1)), kReplyItems);
  }
}

// The cases feed whole replies through the client and compare both the items sent on the way and
// the final response. They differ in what a missing start means: a text piece without its
// text_start still counts, while reasoning pieces outside a reasoning block are dropped.
TEST(AnthropicStreaming, EventsBecomeItemsAndBlocks) {
  // With 4 input tokens the usage reads 4/2/6 when a message delta brings 2 output tokens, 4/0/0
  // when none comes, and 0/0/0 in cases that leave out this start.
  const std::string start = sse::message_start(4);
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> items;
  };
  // Two cases need a closer look. In the noise case the second message delta has a null stop
  // reason and 9 output tokens, yet 4/3/7 and end_turn from the first one stand. In the reasoning
  // case, pieces join within a block ("look " and "first", "c2ln" and "Lg=="), the readable blocks
  // join with a blank line between them in reasoning_content, and the redacted block appears only
  // in the "thinking" list; a block without a signature keeps an empty one.
  const Case cases[] = {
      {"text, tool, text keep their order",
       {start, sse::text_start(0), sse::text(0, "a"), sse::block_stop(0), sse::tool_start(1, "t1", "ls"),
        sse::block_stop(1), sse::text_start(2), sse::text(2, "b"), sse::block_stop(2),
        sse::message_delta("end_turn", 2), sse::message_stop()},
       {"text a", "tool t1 ls", "text b",
        R"(done {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"ls","input":{}},)"
        R"({"type":"text","text":"b"}]} usage 4/2/6 stop end_turn)"}},
      {"text blocks in a row merge",
       {start, sse::text_start(0), sse::text(0, "a"), sse::block_stop(0), sse::text_start(1),
        sse::text(1, "b"), sse::block_stop(1), sse::message_stop()},
       {"text a", "text b",
        R"(done {"role":"assistant","content":[{"type":"text","text":"ab"}]} usage 4/0/0 stop <none>)"}},
      {"an initial input is sent whole",
       {sse::tool_start(0, "t1", "read", R"({"path": "x"})"), sse::block_stop(0), sse::message_stop()},
       {"tool t1 read", R"(input {"path":"x"})",
        R"(done {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"x"}}]} usage 0/0/0 stop <none>)"}},
      {"a null initial input and blank pieces give {}",
       {sse::tool_start(0, "t1", "read", "null"), sse::json_piece(0, "  "), sse::block_stop(0),
        sse::message_stop()},
       {"tool t1 read", "input   ",
        R"(done {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]} usage 0/0/0 stop <none>)"}},
      {"a call without its stop is dropped by the next",
       {sse::tool_start(0, "t1", "a"), sse::json_piece(0, "{"), sse::tool_start(1, "t2", "b"),
        sse::block_stop(1), sse::message_stop()},
       {"tool t1 a", "input {", "tool t2 b",
        R"(done {"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"b","input":{}}]} usage 0/0/0 stop <none>)"}},
      {"noise changes nothing",
       {start, sse::ping(), "[DONE]", "not json", R"({"type":"unknown_event"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
        sse::text(0, "a"), sse::message_delta("end_turn", 3),
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":9}})",
        R"({"type":"content_block_stop"})", sse::message_stop()},
       {"text a",
        R"(done {"role":"assistant","content":[{"type":"text","text":"a"}]} usage 4/3/7 stop end_turn)"}},
      {"blocks of unknown kinds are skipped with their pieces",
       {start, sse::text_start(0), sse::text(0, "a"), sse::block_stop(0),
        sse::block_start(1, R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{}})"),
        sse::json_piece(1, R"({"query":"q"})"), sse::block_stop(1),
        sse::block_start(2, R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})"),
        sse::block_stop(2), sse::tool_start(3, "t1", "ls"), sse::json_piece(3, "{}"), sse::block_stop(3),
        sse::message_stop()},
       {"text a", "tool t1 ls", "input {}",
        R"(done {"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"ls","input":{}}]} usage 4/0/0 stop <none>)"}},
      {"nothing follows the response",
       {start, sse::text(0, "a"), sse::message_stop(), sse::text(0, "b"), sse::tool_start(1, "t1", "ls"),
        sse::message_stop()},
       {"text a",
        R"(done {"role":"assistant","content":[{"type":"text","text":"a"}]} usage 4/0/0 stop <none>)"}},
      {"reasoning is kept in order, not forwarded",
       {start, sse::thinking_start(0), sse::thinking(0, "look "), sse::thinking(0, "first"),
        sse::signature(0, "c2ln"), sse::signature(0, "Lg=="), sse::block_stop(0),
        sse::redacted_start(1, "b3Bh"), sse::block_stop(1), sse::thinking_start(2), sse::thinking(2, "then"),
        sse::block_stop(2), sse::tool_start(3, "t1", "ls"), sse::block_stop(3), sse::message_stop()},
       {"tool t1 ls",
        R"(done {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}],)"
        R"("reasoning_content":"look first\n\nthen","thinking":[)"
        R"({"type":"thinking","thinking":"look first","signature":"c2lnLg=="},)"
        R"({"type":"redacted_thinking","data":"b3Bh"},)"
        R"({"type":"thinking","thinking":"then","signature":""}]} usage 4/0/0 stop <none>)"}},
      {"reasoning pieces outside a reasoning block, or one never stopped, are dropped",
       {start, sse::thinking(0, "stray"), sse::signature(0, "x"), sse::text_start(0), sse::text(0, "a"),
        sse::block_stop(0), sse::thinking_start(1), sse::thinking(1, "cut"), sse::message_stop()},
       {"text a",
        R"(done {"role":"assistant","content":[{"type":"text","text":"a"}]} usage 4/0/0 stop <none>)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps a script that was not consumed from answering the next case.
    Fixture f;
    auto client = f.client();
    EXPECT_EQ(stream_items(f, client, {sse::frame(c.payloads)}), c.items);
  }
}

// The frame helper writes only one form of event, so these bodies are spelled out by hand. In the
// last case, joining the two data lines of the event would give text that is not one JSON value;
// both items appear only if each line is read as a payload of its own.
TEST(AnthropicStreaming, DataLinesInOtherForms) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string a = sse::text(0, "a");
  const std::string stop = sse::message_stop();
  const Case cases[] = {
      {"no blank after the colon", "data:" + a + "\n\ndata:" + stop + "\n\n"},
      {"a comment and no event line", ": keep-alive\ndata: " + a + "\n\ndata: " + stop + "\n\n"},
      {"one event holding a payload per data line", "data: " + a + "\ndata: " + stop + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.client();
    EXPECT_THAT(
        stream_items(f, client, {c.bytes}),
        ElementsAre(
            "text a",
            R"(done {"role":"assistant","content":[{"type":"text","text":"a"}]} usage 0/0/0 stop <none>)"));
  }
}

TEST(AnthropicStreaming, MalformedArgumentsBecomeAParseErrorMarker) {
  // The sink is not handed to the client, so it has to exist before the stream runs to catch the
  // warning checked at the end.
  trace::CaptureSink capture;
  Fixture f;
  auto client = f.client();
  // Joined, the two pieces read {"path": "a.txt" with no closing brace, so the arguments cannot be
  // parsed although the block is properly stopped.
  const std::vector<std::string> payloads = {
      sse::tool_start(0, "t1", "read"), sse::json_piece(0, R"({"path": )"), sse::json_piece(0, R"("a.txt")"),
      sse::block_stop(0), sse::message_stop()};
  // The pieces arrive in chunks of three bytes.
  const auto events = stream_events(f, client, [&] {
    std::vector<Expected<std::string>> chunks;
    for (auto& c : testing::split_every(sse::frame(payloads), 3)) chunks.emplace_back(std::move(c));
    return chunks;
  }());
  // One tool item, two input items and the final one. The pieces are forwarded raw as they come,
  // so a receiver has seen them even though the whole turns out to be malformed.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(describe(events[1]), R"(input {"path": )");
  const auto* done = events.back().get<StreamEvent::Done>();
  ASSERT_TRUE(done);
  // The broken call is kept in the response rather than dropped. Its arguments are still an
  // object, with the marker as the sole key, so code that expects an object keeps working.
  const auto calls = done->response.tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].args.is_object());
  ASSERT_EQ(calls[0].args.size(), 1u);
  // The parser's own message stands in the middle of the marker and is not pinned down; only the
  // fixed opening and the raw input at the end are compared.
  const std::string marker = calls[0].args.value("__parse_error", "");
  EXPECT_THAT(marker, StartsWith("Malformed tool arguments: "));
  EXPECT_THAT(marker, ::testing::EndsWith(R"(. Raw input: {"path": "a.txt")"));
  // The log is searched by prefix for the same reason, and any one matching record is enough.
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.level == trace::Level::Warn &&
              r.message.starts_with("Failed to parse tool input JSON for tool 'read': ");
  EXPECT_TRUE(warned);
}

TEST(AnthropicStreaming, DoneCarriesTheMetadataOfTheCall) {
  Fixture f;
  // One client serves all the cases, so the second also shows that the id "msg_1" of the first
  // reply does not carry over to the next.
  auto client = f.client().with_provider_name("claude");
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::optional<std::string> id, object;
    bool first_token;
  };
  // The object falls back to "message" when no message_start comes at all, but a start that lacks
  // id and type leaves both unset. A first-token time exists only where a text piece arrived; a
  // bare stop gives none.
  const Case cases[] = {
      {"with message_start",
       {sse::message_start(), sse::text(0, "a"), sse::message_stop()},
       "msg_1",
       "message",
       true},
      {"without", {sse::message_stop()}, std::nullopt, "message", false},
      {"a start without metadata",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":2,"output_tokens":0}}})",
        sse::message_stop()},
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = stream_events(f, client, {sse::frame(c.payloads)});
    ASSERT_FALSE(events.empty());
    const auto* done = events.back().get<StreamEvent::Done>();
    ASSERT_TRUE(done);
    const LlmResponse& r = done->response;
    // The scripted usage has no cache counters, and they have to stay unset rather than become
    // zero.
    EXPECT_FALSE(r.usage.cache_read_tokens);
    EXPECT_FALSE(r.usage.cache_write_tokens);
    EXPECT_FALSE(r.message.reasoning_content);
    ASSERT_TRUE(r.meta);
    EXPECT_EQ(r.meta->provider, "claude");
    EXPECT_EQ(r.meta->request_model, "claude-test");
    EXPECT_EQ(r.meta->request_url, kUrl);
    EXPECT_EQ(r.meta->response_id, c.id);
    EXPECT_EQ(r.meta->response_object, c.object);
    EXPECT_EQ(r.meta->first_token_ms.has_value(), c.first_token);
    ASSERT_TRUE(r.meta->duration_ms);
    if (c.first_token) {
      // Equality is allowed, as both times may fall in the same millisecond.
      EXPECT_LE(*r.meta->first_token_ms, *r.meta->duration_ms);
    }
  }
}

TEST(AnthropicStreaming, AFailureEndsTheStreamWithOneError) {
  const std::string head = sse::frame({sse::message_start(), sse::text(0, "a")});
  // Were the reader to go on after a failure, these bytes would add "text b" and a final response
  // to the items, so cases that append them prove that it stops.
  const std::string rest = sse::frame({sse::text(0, "b"), sse::message_stop()});
  const std::string done =
      R"(done {"role":"assistant","content":[{"type":"text","text":"a"}]} usage 10/0/0 stop <none>)";
  struct Case {
    const char* name;
    std::vector<Expected<std::string>> chunks;
    std::vector<std::string> items;
  };
  // A transport error gets the "Stream error: " prefix only when it lacks it: "reset" gains it,
  // while the already prefixed one is not doubled. The overlong line holds one x more than the
  // parser's limit even without its "data: ". A body that just ends gives neither an error nor a
  // final response, so a receiver learns of it only by the missing Done item. Once the response is
  // complete, later failures add no item.
  const Case cases[] = {
      {"the provider's error event",
       {head + sse::frame({sse::error("overloaded_error", "Overloaded")}), rest},
       {"text a", "error Anthropic API stream error (overloaded_error): Overloaded"}},
      {"a transport failure",
       {head, std::unexpected(Error("Stream error: connection reset"))},
       {"text a", "error Stream error: connection reset"}},
      {"a failure worded elsewhere",
       {head, std::unexpected(Error("reset"))},
       {"text a", "error Stream error: reset"}},
      {"an event too long to hold",
       {head, "data: " + std::string(::qavo::http::SseParser::kDefaultMaxBytes + 1, 'x'), rest},
       {"text a", "error Stream error: server-sent event line longer than 16777216 bytes"}},
      {"cut off with nothing to explain it", {head}, {"text a"}},
      {"a failure after the response was complete",
       {head + sse::frame({sse::message_stop()}), std::unexpected(Error("Stream error: reset"))},
       {"text a", done}},
      {"the provider's error event after the response was complete",
       {head + sse::frame({sse::message_stop(), sse::error("overloaded_error", "Overloaded")})},
       {"text a", done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.client();
    EXPECT_EQ(describe_all(stream_events(f, client, c.chunks)), c.items);
    // The same chunks are queued again for the reading in place, which has to give exactly the
    // same items as the receiver.
    EXPECT_EQ(describe_all(read_in_place(f, client, c.chunks)), c.items);
    // Checked after both readings, so a body left open by either way of reading shows up here.
    EXPECT_EQ(f.http->open_streams(), 0u);
  }
}

// A provider that sent the head and some events, then nothing: the stream
// ends with an error once it was silent for the idle limit.
TEST(AnthropicStreaming, ASilentBodyFailsAfterTheIdleLimit) {
  Fixture f;
  testing::FakeStream script;
  script.chunks = {sse::frame({sse::message_start(), sse::text(0, "a")})};
  // Keeps the body open after its one chunk. If it ended instead, this would be the plain cut-off,
  // which yields no error item.
  script.stall = true;
  // Queued as a copy, because the same script is used again for the second reading.
  f.http->push_streaming(script);
  // A short limit keeps the test quick; the error text repeats it, so the expected "30ms" must
  // change along with this value.
  auto client = f.client().with_idle_timeout(std::chrono::milliseconds(30));
  auto rx = open(client);
  ASSERT_TRUE(rx) << rx.error().to_string();
  const std::vector<std::string> silenced = {"text a",
                                             "error Stream error: the model provider sent nothing for 30ms"};
  EXPECT_EQ(describe_all(drain(*rx)), silenced);
  EXPECT_EQ(f.http->open_streams(), 0u);

  // Read in place, the same limit holds.
  f.http->push_streaming(script);
  testing::CollectingSink sink;
  // The call itself succeeds although the provider fell silent; the failure is found only among
  // the sink's items.
  ASSERT_TRUE(rt::block_on(client.stream_into(kConversation, std::nullopt, {}, sink)));
  EXPECT_EQ(describe_all(sink.items), silenced);
  EXPECT_EQ(f.http->open_streams(), 0u);
}

TEST(AnthropicStreaming, AnErrorEventAfterTheResponseIsOnlyLogged) {
  trace::CaptureSink capture;
  Fixture f;
  auto client = f.client();
  const auto events = stream_events(
      f, client, {sse::frame({sse::message_stop(), sse::error("overloaded_error", "Overloaded")})});
  // The Done item stands alone: the late error must not reach a receiver that already has its full
  // response.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].get<StreamEvent::Done>());
  const auto logged = capture.find(
      "Anthropic API stream error after the reply was complete "
      "(overloaded_error): Overloaded");
  ASSERT_EQ(logged.size(), 1u);
  // A warning rather than an error, since the reply was not harmed.
  EXPECT_EQ(logged[0].level, trace::Level::Warn);
}

TEST(AnthropicStreaming, CacheCountersOfTheStartAreKept) {
  struct Case {
    // Spliced raw into the message_start below, so it must be a JSON object. A counter given as
    // null is expected to count as absent, just like one that is left out.
    const char* usage;
    std::optional<std::uint64_t> read, write;
  };
  const Case cases[] = {
      {R"({"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":100,"cache_creation_input_tokens":20})",
       100, 20},
      {R"({"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":null})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    Fixture f;
    auto client = f.client();
    const std::string start =
        std::string(R"({"type":"message_start","message":{"id":"msg_1","usage":)") + c.usage + "}}";
    const auto events = stream_events(
        f, client, {sse::frame({start, sse::message_delta("end_turn", 2), sse::message_stop()})});
    ASSERT_EQ(events.size(), 1u);
    const auto* done = events[0].get<StreamEvent::Done>();
    ASSERT_TRUE(done);
    // 3 input tokens come from the start and 2 output tokens from the message delta, which
    // replaces the start's 1. The total is 5: the 100 and 20 cache tokens are reported beside it,
    // not added in.
    EXPECT_EQ(done->response.usage, (TokenUsage{3, 2, 5, c.read, c.write}));
  }
}

// A streamed reply's reasoning, in the history, goes back with the next
// request exactly as it came.
TEST(AnthropicStreaming, ReasoningOfAToolRoundReachesTheNextRequest) {
  Fixture f;
  auto client = f.client().with_thinking_budget(1024);
  const auto events = stream_events(
      f, client,
      {sse::frame({sse::message_start(), sse::thinking_start(0), sse::thinking(0, "need the file"),
                   sse::signature(0, "c2ln"), sse::block_stop(0), sse::redacted_start(1, "b3Bh"),
                   sse::block_stop(1), sse::tool_start(2, "toolu_1", "read", R"({"path":"a"})"),
                   sse::block_stop(2), sse::message_delta("tool_use", 5), sse::message_stop()})});
  ASSERT_FALSE(events.empty());
  const auto* done = events.back().get<StreamEvent::Done>();
  ASSERT_TRUE(done);
  // The history of one tool round: the question, the streamed reply as received, and the tool's
  // result under the id of the call it answers, "toolu_1".
  const std::vector<Message> history = {kConversation[0], done->response.message,
                                        Message::tool_result("toolu_1", "contents", false)};
  // The request is parsed again so that spacing does not matter in the comparison.
  const json::Value body = json::Value::parse(client.build_request(history, std::nullopt, {}));
  // Index 1 is the assistant's message. Both reasoning blocks come before the tool call, signature
  // and redacted data unchanged, and the joined reasoning_content is not sent as a key of its own.
  EXPECT_EQ(body["messages"][1], json::Value::parse(R"({"role":"assistant","content":[
      {"type":"thinking","thinking":"need the file","signature":"c2ln"},
      {"type":"redacted_thinking","data":"b3Bh"},
      {"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}}]})"));
}

TEST(AnthropicStreaming, TransportFailuresAreLoggedAsErrors) {
  trace::CaptureSink capture;
  Fixture f;
  auto client = f.client();
  // The failure is the very first chunk. The returned items are ignored here, as only the log is
  // of interest.
  stream_events(f, client, {std::unexpected(Error("Stream error: connection reset"))});
  // Exactly one record: the failure must not be logged again on its way to the receiver.
  ASSERT_EQ(capture.find("Stream error: connection reset").size(), 1u);
  EXPECT_EQ(capture.find("Stream error: connection reset")[0].level, trace::Level::Error);
}

TEST(AnthropicStreaming, OpeningFailuresAndRetries) {
  struct Case {
    const char* name;
    // One reply is used per attempt, in this order, so their number also fixes how many attempts
    // the case allows.
    std::vector<testing::FakeStream> replies;
    bool transport_error;
    std::string error;  // empty: the stream opens
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // The 429 waits the 2 seconds its header asks for; 301 seconds is over the limit, so the 529
  // waits the first backoff of 750 ms. A 400 and a failure to send are not retried. With four 503
  // replies there are three waits between the attempts, and the error quotes the last body, "d".
  // The zeros in that list are never compared; they only make up the count.
  const Case cases[] = {
      {"retry-after is waited exactly",
       {testing::FakeStream::error(429, "slow", "2"), testing::FakeStream::ok({})},
       false,
       "",
       {std::chrono::seconds(2)}},
      {"retry-after beyond the limit falls back to the backoff",
       {testing::FakeStream::error(529, "busy", "301"), testing::FakeStream::ok({})},
       false,
       "",
       {std::chrono::milliseconds(750)}},
      {"a client error is final",
       {testing::FakeStream::error(400, "bad request")},
       false,
       std::string("Anthropic API error at ") + kUrl + " (400 Bad Request): bad request",
       {}},
      {"no response",
       {},
       true,
       "Failed to send streaming request: Failed to send streaming request to x",
       {}},
      {"retries run out",
       {testing::FakeStream::error(503, "a"), testing::FakeStream::error(503, "b"),
        testing::FakeStream::error(503, "c"), testing::FakeStream::error(503, "d")},
       false,
       "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable Body: d",
       {std::chrono::milliseconds(750), std::chrono::milliseconds(0), std::chrono::milliseconds(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& r : c.replies) f.http->push_streaming(r);
    if (c.transport_error) f.http->push_streaming_error(Error("Failed to send streaming request to x"));
    auto client = f.client();
    auto rx = open(client);
    if (c.error.empty()) {
      ASSERT_TRUE(rx) << rx.error().to_string();
      // The accepted reply has no chunks, so the opened stream ends at once without an item.
      EXPECT_TRUE(drain(*rx).empty());
    } else {
      ASSERT_FALSE(rx);
      EXPECT_EQ(rx.error().to_string(), c.error);
    }
    const auto sleeps = f.sleeps->sleeps();
    // The number of waits is checked fatally first, because the first entry of both lists is read
    // next.
    ASSERT_EQ(sleeps.size(), c.sleeps.size());
    // Only the server's own wait and the first backoff are exact; later ones carry jitter.
    if (!sleeps.empty()) {
      EXPECT_EQ(sleeps[0], c.sleeps[0]);
    }
    // Nothing left in the queue means that each scripted reply was asked for, so retries did not
    // stop early.
    EXPECT_EQ(f.http->pending(), 0u);
  }
}

// A body that never ends: each read gives one more text event.
class EndlessBody final : public transport::ByteSource {
 public:
  // The promise and the counter are shared with the test, because the body is handed away and
  // destroyed out of the test's sight.
  EndlessBody(std::shared_ptr<std::promise<void>> gone, std::shared_ptr<std::atomic<std::size_t>> reads)
      : gone_(std::move(gone)), reads_(std::move(reads)) {}
  // Tells the test that the body was dropped. A promise can be fulfilled only once, and a second
  // set_value would throw inside a destructor and end the process, so only one body may be made
  // per promise.
  ~EndlessBody() override { gone_->set_value(); }
  rt::Task<std::optional<Expected<std::string>>> next() override {
    // Atomic, as the test loads the count while it holds no lock on the reader.
    ++*reads_;
    co_return Expected<std::string>(sse::frame({sse::text(0, "x")}));
  }

 private:
  std::shared_ptr<std::promise<void>> gone_;
  std::shared_ptr<std::atomic<std::size_t>> reads_;
};

class EndlessHttp final : public transport::HttpClient {
 public:
  // Created with the client, so the test can take the future before a body exists. It serves a
  // single streamed call; a second body would fulfil the same promise again.
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<std::size_t>> reads = std::make_shared<std::atomic<std::size_t>>(0);

  rt::Task<Expected<transport::HttpResponse>> post(std::string, transport::HeaderPairs,
                                                   transport::BodyText) override {
    // Only the streamed call is played here, so a plain post is answered with an error.
    co_return std::unexpected(Error("not scripted"));
  }
  rt::Task<Expected<transport::StreamingHttpResponse>> post_streaming(std::string, transport::HeaderPairs,
                                                                      transport::BodyText) override {
    transport::StreamingHttpResponse response;
    // A success status is needed for the call to open the stream rather than treat the reply as a
    // failure.
    response.status = 200;
    response.byte_stream = transport::ByteStream(std::make_unique<EndlessBody>(gone, reads));
    co_return response;
  }
};

TEST(AnthropicStreaming, AReceiverGoneStopsTheReaderAndDropsTheBody) {
  auto http = std::make_shared<EndlessHttp>();
  // Taken before the stream opens; get_future may be called only once per promise.
  auto body_gone = http->gone->get_future();
  auto client = AnthropicClient("key", "m").with_http_client(http);
  {
    // The receiver lives only in this inner block. Leaving it destroys the receiver while the
    // client and the HTTP object stay alive, so only its going can stop the reader.
    auto rx = open(client);
    ASSERT_TRUE(rx) << rx.error().to_string();
    // Each read yields one item, which gives the limit checked at the end: these three taken
    // items, a full channel, and the one the reader holds while it waits to send, so the capacity
    // plus 4.
    for (int i = 0; i < 3; ++i) {
      // The time limit makes a stuck reader fail the test instead of hanging it. The result has
      // two layers: the outer one is empty when time ran out, the inner one when the stream has
      // ended.
      auto item = rt::block_on(rt::timeout(kBound, rx->recv()));
      ASSERT_TRUE(item && *item);
      EXPECT_EQ(describe(**item), "text x");
    }
  }
  // The reader waits on the full channel; the receiver's going fails that send.
  ASSERT_EQ(body_gone.wait_for(kBound), std::future_status::ready);
  // No more than one channel's worth (and the piece in hand) was read.
  EXPECT_LE(http->reads->load(), kStreamChannelCapacity + 4);
}

TEST(AnthropicStreamAssembler, RecordsUsageOnceAtTheMessageStop) {
  trace::CaptureSink capture;
  // Driven directly, without a client or a transport, so the moment at which usage is recorded can
  // be watched between payloads.
  anthropic::StreamAssembler assembler({{"anthropic", "m", kUrl}, std::chrono::steady_clock::now()});
  // The four fields are declared up front without values; the assembler fills them in later.
  trace::Span span("call", {{"qavo.llm.prompt_tokens", trace::FieldType::U64},
                            {"qavo.llm.completion_tokens", trace::FieldType::U64},
                            {"qavo.llm.total_tokens", trace::FieldType::U64},
                            {"qavo.llm.stop_reason", trace::FieldType::String}});
  // The assembler is not given the span, so it has to be the current one while payloads are
  // processed; the guard must therefore live to the end of the test.
  auto entered = span.enter();
  std::vector<StreamEvent> out;
  assembler.on_data(sse::message_start(10), out);
  assembler.on_data(sse::message_delta("max_tokens", 5), out);
  // The counts and the stop reason are known by now, yet nothing may be recorded before the
  // message stop.
  EXPECT_TRUE(capture.span_records().empty());
  assembler.on_data(sse::message_stop(), out);
  // A second stop neither records nor answers again.
  assembler.on_data(sse::message_stop(), out);
  // The list collects over all four calls, so a size of one also shows that the start and the
  // delta gave no item.
  EXPECT_EQ(out.size(), 1u);
  // Four records for four fields. This count has to be checked apart from the map below, which
  // would hide a field recorded twice.
  EXPECT_EQ(capture.span_records().size(), 4u);
  std::map<std::string, trace::Value> recorded;
  for (const auto& r : capture.span_records()) recorded[r.field] = r.value;
  EXPECT_EQ(recorded,
            (std::map<std::string, trace::Value>{{"qavo.llm.prompt_tokens", std::uint64_t{10}},
                                                 {"qavo.llm.completion_tokens", std::uint64_t{5}},
                                                 {"qavo.llm.total_tokens", std::uint64_t{15}},
                                                 {"qavo.llm.stop_reason", std::string("max_tokens")}}));
  EXPECT_TRUE(assembler.done_sent());
}

}  // namespace
}  // namespace qavo::llm::anthropic_test
