// 10,000 no-op commands over the four lanes, submitted and run to their
// outcomes, in one run:
//   scheduler woken by submissions and completions   vs  a cycle every 10 ms
//   (the same start order: priority, then submission order, one start per cycle)
//   and, as the floor, spawn + join of as many no-op tasks without a queue.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "libs/lane/manager.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"

namespace {

using namespace qavo;

constexpr int kCommands = 10000;

class Noop final : public lane::Command {
 public:
  rt::Task<lane::CommandResult> execute() override { co_return json::Value(); }
  std::string command_type() const override { return "noop"; }
};

lane::LaneConfig config(std::uint32_t max_concurrency) {
  lane::LaneConfig c;
  c.max_concurrency = max_concurrency;
  return c;
}

rt::Task<void> run_all(lane::SchedulerPacing pacing) {
  auto manager = co_await lane::QueueManagerBuilder(lane::EventEmitter(100))
                     .with_lane("control", config(2), 0)
                     .with_lane("query", config(8), 1)
                     .with_lane("execute", config(4), 2)
                     .with_lane("generate", config(2), 3)
                     .with_pacing(pacing)
                     .build();
  static constexpr std::array<const char*, 4> kLanes{"control", "query", "execute", "generate"};
  std::vector<lane::ResultReceiver> receivers;
  receivers.reserve(kCommands);
  manager.start();
  for (int i = 0; i < kCommands; ++i) {
    auto rx = co_await manager.submit(kLanes[static_cast<std::size_t>(i) % kLanes.size()],
                                      std::make_unique<Noop>());
    receivers.push_back(std::move(*rx));
  }
  for (auto& rx : receivers) {
    auto got = co_await rx.recv();
    benchmark::DoNotOptimize(got);
  }
}

void BM_LanesOnWork(benchmark::State& state) {
  for (auto _ : state) rt::block_on(run_all(lane::SchedulerPacing::OnWork));
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_LanesOnWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 100 s: the fixed cycle starts at most about 100 commands a second.
void BM_LanesFixed(benchmark::State& state) {
  for (auto _ : state) rt::block_on(run_all(lane::SchedulerPacing::Fixed));
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_LanesFixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(1);

rt::Task<json::Value> noop_task() { co_return json::Value(); }

void BM_SpawnJoinNoop(benchmark::State& state) {
  for (auto _ : state) {
    rt::block_on([]() -> rt::Task<void> {
      std::vector<rt::JoinHandle<json::Value>> handles;
      handles.reserve(kCommands);
      for (int i = 0; i < kCommands; ++i) handles.push_back(rt::spawn(noop_task()));
      for (auto& h : handles) benchmark::DoNotOptimize(co_await h.join());
    }());
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_SpawnJoinNoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
