// The client's own CPU around one model call, each beside a plain reference
// in the same run:
//  - the request body of an agent run's second call (system prompt, the
//    built-in tools with their schemas, the prompt, the model's read call
//    and its result) for both protocols, beside the compact writing of the
//    same body already held as a document (what text alone costs);
//  - a waiting reply with text and a tool call mapped to the response,
//    beside parsing the same text;
//  - a streamed reply's events through each protocol's assembler, beside
//    parsing each event's data.
// Every figure checks that its work was done (bytes written, blocks read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_checks.hpp"
#include "llm/anthropic/reply.hpp"
#include "llm/anthropic/request.hpp"
#include "llm/anthropic/stream_assembler.hpp"
#include "llm/openai/reply.hpp"
#include "llm/openai/request.hpp"
#include "llm/openai/stream_assembler.hpp"
#include "platform/json/node.hpp"
#include "platform/json/write.hpp"
#include "tools/builtin/register.hpp"

namespace {

using namespace qavo;
using bench::builtin_tools;
using bench::require;

// The iteration count as an unsigned number, so it can be multiplied into the expected byte and
// block totals. The benchmarks call it after their loop, when the count stands for the rounds that
// were run.
std::size_t rounds(const benchmark::State& state) { return static_cast<std::size_t>(state.iterations()); }

// Forty lines of 85 bytes each after the opening one, about 3.4 KB in all. The quotes around "why"
// and the newlines make the writer escape as it copies, as a real prompt would.
std::string system_prompt() {
  std::string out = "You are a coding assistant working in the user's repository.\n";
  for (int i = 0; i < 40; ++i)
    out += "- Follow the project's conventions; read a file before you change it, and say \"why\".\n";
  return out;
}

// Thirty lines, 860 bytes together. Every line holds a tab, two quotes, a backslash and a newline,
// so five characters a line, 150 in the whole text, need escaping inside a JSON string.
std::string file_text() {
  std::string out;
  for (int i = 0; i < 30; ++i) out += "\tline " + std::to_string(i) + ": value = \"x\" \\ done\n";
  return out;
}

// Three messages: the prompt, an assistant turn holding a text block and a tool call, and the
// result of that call. The id "call_1" appears in both the call and the result and has to stay the
// same in both, since it is what ties them together.
std::vector<llm::Message> conversation() {
  std::vector<llm::Message> out;
  out.push_back(llm::Message::user("Read the file, run 7."));
  llm::Message call{"assistant", {}, std::nullopt};
  call.content.emplace_back(llm::ContentBlock::Text{"I'll read it."});
  call.content.emplace_back(
      llm::ContentBlock::ToolUse{"call_1", "read", json::Value{{"file_path", "/tmp/work/small.txt"}}});
  out.push_back(std::move(call));
  out.push_back(llm::Message::tool_result("call_1", file_text(), false));
  return out;
}

// The inputs that both protocols' bodies are built from, so their figures describe the same
// conversation, prompt and tools.
struct Fixture {
  std::vector<llm::ToolDefinition> tools = builtin_tools();
  std::optional<std::string> system = system_prompt();
  std::vector<llm::Message> messages = conversation();
};

// Built on the first call rather than during static initialisation, then shared as const by all
// callers. Callers fetch it before their timed loop, or build an untimed body first, so that setup
// stays out of the figures.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Takes only the fixture because its address is the `Body` template argument of the benchmarks
// below; anthropic_body has the same signature for the same reason.
std::string openai_body(const Fixture& f) {
  const llm::openai::RequestSettings settings{"bench-model", std::nullopt, std::nullopt, false};
  return llm::openai::request_body(settings, f.messages, f.system, f.tools);
}

std::string anthropic_body(const Fixture& f) {
  const llm::anthropic::BodySettings settings{"bench-model", llm::anthropic::kDefaultMaxTokens, std::nullopt,
                                              std::nullopt, false};
  return llm::anthropic::build_request(settings, f.messages, f.system, f.tools);
}

// ---- request body ------------------------------------------------------------

// Writes a body of over 10 KB each round with `write`, counting its bytes.
template <class Write>
void write_bodies(benchmark::State& state, Write write, const char* what) {
  // Summed over all rounds and used twice after the loop: for the check that the work was done and
  // for the throughput figure.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = write();
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  // The check is on the total: 500 rounds must give more than 5,000,000 bytes. The system prompt
  // and the file text come to under 5 KB even when escaped, so a body passes only if the tool
  // definitions are in it too.
  require(bytes > 10000 * rounds(state), what);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <std::string (*Body)(const Fixture&)>
void BM_RequestBody(benchmark::State& state) {
  // Fetched ahead of the loop, so that building the tools and messages on first use is not timed.
  const Fixture& f = fixture();
  write_bodies(
      state, [&] { return Body(f); }, "request body written");
}
BENCHMARK(BM_RequestBody<openai_body>)->Name("BM_RequestBody/openai");
BENCHMARK(BM_RequestBody<anthropic_body>)->Name("BM_RequestBody/anthropic");

// The same body's text, written from the finished document.
template <std::string (*Body)(const Fixture&)>
void BM_DumpDocument(benchmark::State& state) {
  // Body building and parsing happen once, before the loop, which leaves only the dump to be
  // timed. The parsed document is reused unchanged in every round.
  const json::Ordered document = json::Ordered::parse(Body(fixture()));
  write_bodies(
      state, [&] { return json::dump(document); }, "document written");
}
BENCHMARK(BM_DumpDocument<openai_body>)->Name("BM_DumpDocument/openai");
BENCHMARK(BM_DumpDocument<anthropic_body>)->Name("BM_DumpDocument/anthropic");

// ---- a long conversation's body ----------------------------------------------

// The history of a conversation 200 turns long (a prompt, a read call, its
// result and the answer each), as every request of turn 200 sends it: once
// from messages that hold no text of theirs yet (what every request cost
// before messages kept their text), once from messages that were sent before.
std::vector<llm::Message> long_history() {
  // Four messages a turn, so 800 in all. Each call returns newly made messages, which the
  // "written" variant relies on to start every round with messages that have not been sent.
  std::vector<llm::Message> out;
  for (int turn = 0; turn < 200; ++turn) {
    // A separate id for each turn, from "call_0" to "call_199", shared by that turn's tool call
    // and its result so that each result answers exactly one call.
    const std::string id = "call_" + std::to_string(turn);
    out.push_back(llm::Message::user("Read the file, step " + std::to_string(turn) + "."));
    llm::Message call{"assistant", {}, std::nullopt};
    call.content.emplace_back(
        llm::ContentBlock::ToolUse{id, "read", json::Value{{"file_path", "/tmp/work/small.txt"}}});
    out.push_back(std::move(call));
    out.push_back(llm::Message::tool_result(id, file_text(), false));
    llm::Message answer{"assistant", {}, std::nullopt};
    answer.content.emplace_back(llm::ContentBlock::Text{"done"});
    out.push_back(std::move(answer));
  }
  return out;
}

// The system prompt and tools come from the shared fixture, so the messages passed in are the only
// input that can differ between rounds.
std::string long_openai_body(const std::vector<llm::Message>& messages) {
  const llm::openai::RequestSettings settings{"bench-model", std::nullopt, std::nullopt, true};
  return llm::openai::request_body(settings, messages, fixture().system, fixture().tools);
}

std::string long_anthropic_body(const std::vector<llm::Message>& messages) {
  const llm::anthropic::BodySettings settings{"bench-model", llm::anthropic::kDefaultMaxTokens, std::nullopt,
                                              std::nullopt, false};
  return llm::anthropic::build_request(settings, messages, fixture().system, fixture().tools, true);
}

template <std::string (*Body)(const std::vector<llm::Message>&), bool kKept>
void BM_LongHistoryBody(benchmark::State& state) {
  std::vector<llm::Message> messages = long_history();
  // Built outside the timing, and it does two jobs: it is the text each later body is compared
  // with, and in the "kept" variant it is the first sending, so even the first timed round uses
  // messages that were sent before.
  const std::string first = Body(messages);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Replaces the messages used in the previous round, or for the reference body, with fresh
    // ones. The clock is stopped meanwhile, because making 800 messages is not part of writing a
    // body.
    if (!kKept) {
      state.PauseTiming();
      messages = long_history();
      state.ResumeTiming();
    }
    std::string body = Body(messages);
    // Shows that kept and freshly written messages give identical bytes. The comparison runs
    // inside the timed part in both variants, so it adds to both alike.
    require(body == first, "the same body every time");
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  // The file texts alone account for this floor: 860 bytes plus at least 150 for escapes is 1010,
  // and 200 such results make 202,000 bytes.
  require(bytes > 200000 * rounds(state), "long body written");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LongHistoryBody<long_openai_body, false>)->Name("BM_LongHistoryBody/openai/written");
BENCHMARK(BM_LongHistoryBody<long_openai_body, true>)->Name("BM_LongHistoryBody/openai/kept");
BENCHMARK(BM_LongHistoryBody<long_anthropic_body, false>)->Name("BM_LongHistoryBody/anthropic/written");
BENCHMARK(BM_LongHistoryBody<long_anthropic_body, true>)->Name("BM_LongHistoryBody/anthropic/kept");

// ---- waiting reply -----------------------------------------------------------

const std::string kOpenAiReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"bench-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"I'll read the file first.","tool_calls":[{"id":"call_1",)"
    R"("type":"function","function":{"name":"read","arguments":"{\"file_path\":\"/tmp/work/small.txt\"}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":2100,"completion_tokens":30,"total_tokens":2130,)"
    R"("prompt_tokens_details":{"cached_tokens":2000}}})";

// One text block and one tool call, the two blocks that map_replies counts. The tool input is a
// nested object here, while the OpenAI reply carries its arguments as a string of JSON. It needs
// static storage because BM_ReplyParse takes its address as a template argument.
const std::string kAnthropicReply =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"bench-model","content":[{"type":"text",)"
    R"("text":"I'll read the file first."},{"type":"tool_use","id":"toolu_1","name":"read","input":)"
    R"({"file_path":"/tmp/work/small.txt"}}],"stop_reason":"tool_use","stop_sequence":null,"usage":)"
    R"({"input_tokens":2100,"output_tokens":30,"cache_read_input_tokens":2000,"cache_creation_input_tokens":0}})";

// Maps a canned reply of two blocks each round, counting the blocks mapped.
template <class Map>
void map_replies(benchmark::State& state, Map map) {
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto reply = map();
    // A reply that fails to map adds nothing, which leaves the total short and makes the exact
    // check after the loop fail: 100 rounds must give 200 blocks.
    blocks += reply ? reply->message.content.size() : 0;
  }
  require(blocks == 2 * rounds(state), "reply mapped");
}

void BM_ReplyMap_openai(benchmark::State& state) {
  const llm::openai::CallInfo info{"openai", "bench-model", "http://127.0.0.1/v1/chat/completions"};
  map_replies(state, [&] { return llm::openai::map_reply(kOpenAiReply, info, 1); });
}
BENCHMARK(BM_ReplyMap_openai)->Name("BM_ReplyMap/openai");

void BM_ReplyMap_anthropic(benchmark::State& state) {
  const llm::anthropic::ReplyOrigin origin{"anthropic", "bench-model", "http://127.0.0.1/v1/messages"};
  map_replies(state, [&] { return llm::anthropic::map_reply(kAnthropicReply, origin, 1); });
}
BENCHMARK(BM_ReplyMap_anthropic)->Name("BM_ReplyMap/anthropic");

template <const std::string* Text>
void BM_ReplyParse(benchmark::State& state) {
  std::size_t members = 0;
  for (auto _ : state) {
    auto node = json::parse_node(*Text);
    members += node ? node->member_count() : 0;
  }
  require(members > 0, "reply parsed");
}
BENCHMARK(BM_ReplyParse<&kOpenAiReply>)->Name("BM_ReplyParse/openai");
BENCHMARK(BM_ReplyParse<&kAnthropicReply>)->Name("BM_ReplyParse/anthropic");

// ---- streamed reply ----------------------------------------------------------

constexpr int kDeltas = 40;

// Gives 46 entries: the role, 40 text deltas, two tool call pieces, the finish reason, the usage
// and the end marker. The order matters, as the piece naming the tool call comes before the one
// with its arguments.
std::vector<std::string> openai_events() {
  std::vector<std::string> out;
  const std::string head =
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"bench-model",)";
  out.push_back(head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  for (int i = 0; i < kDeltas; ++i)
    out.push_back(head + R"("choices":[{"index":0,"delta":{"content":"word )" + std::to_string(i) +
                  R"("}}]})");
  out.push_back(head +
                R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                R"("function":{"name":"read","arguments":""}}]}}]})");
  // Carries no id or name, only index 0, which links these arguments to the call opened by the
  // previous event.
  out.push_back(head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":)"
                       R"({"arguments":"{\"file_path\":\"/tmp/work/small.txt\"}"}}]}}]})");
  out.push_back(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  out.push_back(head +
                R"("choices":[],"usage":{"prompt_tokens":2100,"completion_tokens":30,"total_tokens":2130}})");
  // The stream's end marker, which is not valid JSON. BM_StreamParse allows for it in its check.
  out.push_back("[DONE]");
  return out;
}

// Gives 48 events. Each block is opened, filled and closed under its own index, 0 for the text and
// 1 for the tool call, before the message itself ends.
std::vector<std::string> anthropic_events() {
  std::vector<std::string> out;
  out.push_back(R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                R"("model":"bench-model","content":[],"stop_reason":null,"usage":{"input_tokens":2100,)"
                R"("output_tokens":1}}})");
  out.push_back(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < kDeltas; ++i)
    out.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                  std::to_string(i) + R"("}})");
  out.push_back(R"({"type":"content_block_stop","index":0})");
  out.push_back(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1",)"
      R"("name":"read","input":{}}})");
  out.push_back(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                R"("partial_json":"{\"file_path\":\"/tmp/work/small.txt\"}"}})");
  out.push_back(R"({"type":"content_block_stop","index":1})");
  out.push_back(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":30}})");
  out.push_back(R"({"type":"message_stop"})");
  return out;
}

template <class MakeAssembler>
void run_assembler(benchmark::State& state, const std::vector<std::string>& events, MakeAssembler make) {
  std::vector<llm::StreamEvent> items;
  std::size_t done = 0;
  for (auto _ : state) {
    // An assembler gathers the state of a single reply, so each round starts with a new one; its
    // construction is timed along with the events.
    auto assembler = make();
    for (const std::string& data : events) {
      // Emptied before each event so that a Done item is counted once, while the vector can reuse
      // its storage.
      items.clear();
      assembler.on_data(data, items);
      for (const llm::StreamEvent& item : items)
        if (const auto* d = item.get<llm::StreamEvent::Done>()) done += d->response.message.content.size();
    }
  }
  // Holds only if the finished responses carry two blocks per round, the text and the tool call. A
  // stream that never reached Done would add nothing.
  require(done == 2 * rounds(state), "stream assembled");
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size()) * state.iterations());
}

void BM_StreamAssemble_openai(benchmark::State& state) {
  const auto events = openai_events();
  // The lambda runs once per round, so every assembler gets its own start time, whereas the events
  // are made once before the loop.
  run_assembler(state, events, [] {
    return llm::openai::StreamAssembler({"openai", "bench-model", "http://127.0.0.1/v1/chat/completions"},
                                        std::chrono::steady_clock::now());
  });
}
BENCHMARK(BM_StreamAssemble_openai)->Name("BM_StreamAssemble/openai");

void BM_StreamAssemble_anthropic(benchmark::State& state) {
  const auto events = anthropic_events();
  run_assembler(state, events, [] {
    return llm::anthropic::StreamAssembler(
        {{"anthropic", "bench-model", "http://127.0.0.1/v1/messages"}, std::chrono::steady_clock::now()});
  });
}
BENCHMARK(BM_StreamAssemble_anthropic)->Name("BM_StreamAssemble/anthropic");

template <std::vector<std::string> (*Events)()>
void BM_StreamParse(benchmark::State& state) {
  const auto events = Events();
  std::size_t parsed = 0;
  for (auto _ : state)
    for (const std::string& data : events) parsed += json::parse_node(data).has_value();
  // One event per round may fail to parse, which covers "[DONE]": of the 46 OpenAI entries 45 are
  // JSON. All 48 Anthropic events are JSON, so they pass with one to spare.
  require(parsed >= (events.size() - 1) * rounds(state), "events parsed");
  state.SetItemsProcessed(static_cast<std::int64_t>(events.size()) * state.iterations());
}
BENCHMARK(BM_StreamParse<openai_events>)->Name("BM_StreamParse/openai");
BENCHMARK(BM_StreamParse<anthropic_events>)->Name("BM_StreamParse/anthropic");

}  // namespace

// Stands outside the unnamed namespace because it defines main, which has to be at global scope.
BENCHMARK_MAIN();
