// The turn loop's own cost, against the scripted model client alone, in one
// run: a run of kTurns turns whose replies each ask for `calls` tool calls of
// a tool that does nothing (then one final reply), plain or streamed, beside
// the same script answered by the client without the loop. Then the tool-call
// pipeline's cost per call (gate, permission rules, a hook engine that
// answers at once, outcome handling, detached post-tool-use notification)
// beside the bare executor call of the same tool, less what delivering the
// model's calls costs (the scripted client alone on the same replies).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/loop.hpp"
#include "hooks/hook_executor.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "support/fake_llm_client.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace {

using namespace qavo;
using testing::FakeLlmClient;

constexpr int kTurns = 20;
constexpr std::size_t kEventRoom = 4096;

class NoopTool : public tools::Tool {
 public:
  std::string name() const override { return "noop"; }
  std::string description() const override { return "does nothing"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value&,
                                                const tools::ToolContext&) const override {
    co_return tools::ToolOutput::success("ok");
  }
};

// Rules of a size a project writes: denied commands and paths, allowed
// commands and read-only tools; a call of the no-op tool is checked against
// the deny rules before the allow rule that admits it.
std::shared_ptr<permissions::PermissionChecker> realistic_policy() {
  return std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy()
          .deny_all({"Bash(rm -rf:*)", "Bash(sudo:*)", "Bash(curl:*)", "Bash(wget:*)", "Bash(ssh:*)",
                     "Bash(scp:*)", "Bash(dd:*)", "Bash(mkfs:*)", "Bash(chmod 777:*)", "Bash(git push:*)",
                     "write(.env)", "write(secrets/**)", "write(.git/**)", "edit(.env)", "edit(.git/**)",
                     "read(**/id_rsa)", "read(.ssh/**)", "write(node_modules/**)"})
          .allow_all({"Bash(git status:*)", "Bash(git diff:*)", "Bash(git log:*)", "Bash(ls:*)",
                      "Bash(cat:*)", "Bash(cargo test:*)", "Bash(npm test:*)", "read", "glob", "grep", "ls",
                      "web_search", "web_fetch", "write(src/**)", "edit(src/**)", "noop"})
          .with_workspace("/tmp"));
}

class NoopHooks : public hooks::HookExecutor {
 public:
  std::string debug_text() const override { return "NoopHooks"; }
  rt::Task<hooks::HookResult> fire(const hooks::HookEvent&) override { co_return hooks::HookResult{}; }
};

std::shared_ptr<FakeLlmClient> scripted(int calls) {
  auto client = std::make_shared<FakeLlmClient>();
  client->set_recording(false);
  for (int t = 0; t + 1 < kTurns; ++t) {
    std::vector<testing::CallSpec> specs;
    for (int c = 0; c < calls; ++c)
      specs.push_back(
          {"c" + std::to_string(t) + "-" + std::to_string(c), "noop", {{"turn", t}, {"call", c}}});
    client->push(testing::reply_step(testing::tool_reply(specs)));
  }
  client->push(testing::reply_step(testing::text_reply("Finished.")));
  return client;
}

// One reply with `calls` calls of the no-op tool (none: no such reply),
// then the final reply.
std::shared_ptr<FakeLlmClient> one_reply_of(int calls) {
  auto client = std::make_shared<FakeLlmClient>();
  client->set_recording(false);
  std::vector<testing::CallSpec> specs;
  for (int c = 0; c < calls; ++c) specs.push_back({"c" + std::to_string(c), "noop", {{"call", c}}});
  if (calls > 0) client->push(testing::reply_step(testing::tool_reply(specs)));
  client->push(testing::reply_step(testing::text_reply("Finished.")));
  return client;
}

// The client alone answering `replies` requests: plain calls, or streams
// read to their Done. The client is the caller's, alive while this runs.
rt::Task<void> answer_alone(FakeLlmClient& client, int replies, bool streamed) {
  const std::vector<llm::Message> messages = {llm::Message::user("go")};
  const std::optional<std::string> system = std::string("system");
  const std::vector<llm::ToolDefinition> tools = {{"noop", "does nothing", json::Value::object()}};
  for (int t = 0; t < replies; ++t) {
    if (!streamed) {
      auto r = co_await client.complete(messages, system, tools);
      benchmark::DoNotOptimize(r);
      continue;
    }
    auto rx = co_await client.complete_streaming(messages, system, tools);
    if (!rx) co_return;
    while (auto item = co_await rx->recv())
      if (item->get<llm::StreamEvent::Done>()) break;
  }
}

struct Fixture {
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>("/tmp");
  std::shared_ptr<tools::ToolExecutor> executor = std::make_shared<tools::ToolExecutor>("/tmp", registry);
  Fixture() { registry->register_tool(std::make_shared<NoopTool>()); }

  agent::AgentLoop loop(std::shared_ptr<FakeLlmClient> client,
                        std::shared_ptr<hooks::HookExecutor> hook_engine = nullptr) const {
    agent::AgentConfig config;
    config.hook_engine = std::move(hook_engine);
    config.tools.push_back({"noop", "does nothing", json::Value::object()});
    config.duplicate_tool_call_threshold = 1000;
    config.permission_checker = realistic_policy();
    return agent::AgentLoop(std::move(client), executor, tools::ToolContext("/tmp"), config);
  }
};

// One run of the loop, with an event channel when streamed.
void run_once(benchmark::State& state, const agent::AgentLoop& loop, bool streamed) {
  // Room for every event of the run, read after it: the sends never wait.
  auto channel = rt::channel<protocol::AgentEvent>(kEventRoom);
  std::optional<agent::EventSender> events;
  if (streamed) events = std::move(channel.first);
  auto result = rt::block_on(
      loop.run_prompt({}, "go", {.events = std::move(events), .cancel = rt::CancellationToken()}));
  if (!result) state.SkipWithError(result.error().message().c_str());
  benchmark::DoNotOptimize(result);
  while (channel.second.try_recv()) {
  }
}

constexpr int kPipelineCalls = 64;

// One reply with `calls` calls of the no-op tool through the whole
// pipeline, then the final reply: the difference between 64 calls and 0
// calls, divided by 64, is one call's cost.
// args: calls, streamed (0/1), hook engine (0/1)
void BM_PipelineCalls(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const bool streamed = state.range(1) != 0;
  const bool hooked = state.range(2) != 0;
  Fixture f;
  for (auto _ : state) {
    auto loop =
        f.loop(one_reply_of(calls), hooked ? std::make_shared<NoopHooks>() : std::shared_ptr<NoopHooks>());
    run_once(state, loop, streamed);
  }
}

// The scripted client alone answering the same two replies (plain, or
// streams read to their Done): what delivering the model's calls costs,
// which the run pays beside the pipeline.
// args: calls, streamed (0/1)
void BM_ReplyAlone(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const bool streamed = state.range(1) != 0;
  for (auto _ : state) {
    rt::block_on(answer_alone(*one_reply_of(calls), calls > 0 ? 2 : 1, streamed));
  }
}

// The tool executor alone on the same calls.
void BM_ExecutorCalls(benchmark::State& state) {
  Fixture f;
  const tools::ToolContext ctx("/tmp");
  std::vector<json::Value> args;
  for (int c = 0; c < kPipelineCalls; ++c) args.push_back({{"call", c}});
  for (auto _ : state) {
    auto body = [&]() -> rt::Task<void> {
      for (const auto& a : args) {
        auto r = co_await f.executor->execute_with_context("noop", a, ctx);
        benchmark::DoNotOptimize(r);
      }
    };
    rt::block_on(body());
  }
}

// The checks alone on the same calls: the repeated-call signature and the
// permission decision against the realistic rules.
void BM_ChecksAlone(benchmark::State& state) {
  const auto policy = realistic_policy();
  std::vector<json::Value> args;
  for (int c = 0; c < kPipelineCalls; ++c) args.push_back({{"call", c}});
  for (auto _ : state) {
    for (const auto& a : args) {
      auto signature = agent::AgentLoop::tool_call_signature("noop", a);
      auto decision = policy->check("noop", a);
      benchmark::DoNotOptimize(signature);
      benchmark::DoNotOptimize(decision);
    }
  }
}

// args: calls per turn, streamed (0/1)
void BM_LoopRun(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const bool streamed = state.range(1) != 0;
  Fixture f;
  for (auto _ : state) {
    auto loop = f.loop(scripted(calls));
    run_once(state, loop, streamed);
  }
  state.counters["turns"] = benchmark::Counter(static_cast<double>(state.iterations() * kTurns),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["tool_calls"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (kTurns - 1) * std::max(calls, 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same script answered by the client alone (plain calls, or streams
// read to their Done).
void BM_ClientAlone(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const bool streamed = state.range(1) != 0;
  for (auto _ : state) rt::block_on(answer_alone(*scripted(calls), kTurns, streamed));
  state.counters["turns"] = benchmark::Counter(static_cast<double>(state.iterations() * kTurns),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LoopRun)->Args({1, 0})->Args({1, 1})->Args({8, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipelineCalls)
    ->ArgsProduct({{0, kPipelineCalls}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ReplyAlone)
    ->ArgsProduct({{0, kPipelineCalls}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ExecutorCalls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChecksAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientAlone)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
