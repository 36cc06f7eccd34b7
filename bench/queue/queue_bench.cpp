// What the session lane queue costs a run and an idle process:
//   - one admitted no-op tool call routed through the queue against the
//     direct route (AgentLoop::execute_tool_queued_or_direct with and
//     without the session's queue);
//   - the CPU time of 100 idle sessions with queues over 10 s against 100
//     sessions without them.
//
//   bench_queue --idle [--sessions=N] [--seconds=S]   one JSON line
//   bench_queue [Google Benchmark flags]              the call latencies
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/loop.hpp"
#include "api/agent.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/runtime.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "support/fake_llm_client.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin/register.hpp"

namespace {

using namespace qavo;

// A loop over an executor with the no-op tool "noop" (Execute lane), with
// or without a started queue of default settings.
struct Route {
  testing::TempDir dir;
  std::shared_ptr<tools::ToolExecutor> executor = tools::make_tool_executor(dir.path().string());
  tools::ToolContext ctx{dir.path()};
  std::shared_ptr<session_lane_queue::SessionLaneQueue> queue;
  std::optional<agent::AgentLoop> loop;

  explicit Route(bool queued) {
    executor->registry()->register_tool(testing::FakeTool::answering("noop", "ok"));
    if (queued) {
      auto [tx, rx] = rt::broadcast<protocol::AgentEvent>(session_lane_queue::kSessionEventCapacity);
      queue = *rt::block_on(session_lane_queue::SessionLaneQueue::create("bench", {}, tx));
      rt::block_on(queue->start());
    }
    loop.emplace(std::make_shared<testing::FakeLlmClient>(), executor, ctx, agent::AgentConfig{}, queue);
  }
};

rt::Task<void> calls(const agent::AgentLoop& loop, const tools::ToolContext& ctx, std::int64_t n) {
  const std::string name = "noop";
  const json::Value args = json::Value::object();
  for (std::int64_t i = 0; i < n; ++i) {
    auto result = co_await loop.execute_tool_queued_or_direct(name, args, ctx, std::nullopt);
    if (!result || result->output != "ok") throw std::runtime_error("the no-op call failed");
  }
}

void run_calls(benchmark::State& state, bool queued) {
  Route route(queued);
  constexpr std::int64_t kBatch = 200;  // calls per timed block, one block_on each
  for (auto _ : state) rt::block_on(calls(*route.loop, route.ctx, kBatch));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ToolCallDirect(benchmark::State& state) { run_calls(state, false); }
void BM_ToolCallQueued(benchmark::State& state) { run_calls(state, true); }
BENCHMARK(BM_ToolCallDirect)->UseRealTime();
BENCHMARK(BM_ToolCallQueued)->UseRealTime();

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds the process spends while `count` sessions sit idle for `seconds`.
double idle_cpu(const api::Agent& agent, const std::string& workspace, bool with_queue, int count,
                int seconds) {
  std::vector<std::shared_ptr<api::AgentSession>> sessions;
  for (int i = 0; i < count; ++i) {
    api::SessionOptions options;
    if (with_queue) options = std::move(options).with_queue_config({});
    sessions.push_back(*agent.session(workspace, std::move(options)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle after the builds
  const double start = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return process_cpu_seconds() - start;
}

int run_idle(int count, int seconds) {
  testing::TempDir dir;
  auto agent = std::make_shared<api::Agent>(std::make_shared<testing::FakeLlmClient>(), CodeConfig{},
                                            agent::AgentConfig{});
  (void)rt::block_on([]() -> rt::Task<int> { co_return 0; }());  // the runtime, before the clock starts
  const double without = idle_cpu(*agent, dir.path().string(), false, count, seconds);
  const double with = idle_cpu(*agent, dir.path().string(), true, count, seconds);
  std::printf(
      "{\"sessions\": %d, \"seconds\": %d, \"cpu_s_without_queues\": %.4f, \"cpu_s_with_queues\": %.4f}\n",
      count, seconds, without, with);
  return 0;
}

int flag_value(std::string_view arg, std::string_view name, int fallback) {
  return arg.starts_with(name) ? std::stoi(std::string(arg.substr(name.size()))) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  bool idle = false;
  int count = 100, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--idle") idle = true;
    count = flag_value(arg, "--sessions=", count);
    seconds = flag_value(arg, "--seconds=", seconds);
  }
  if (idle) return run_idle(count, seconds);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
