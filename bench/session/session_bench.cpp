// What a session costs beside the bare turn loop doing the same work: the
// memory of an idle session and of one after a 20-turn conversation, and the
// time to open a session and to hold that conversation. The reference is an
// AgentLoop over the same built-in tools, scripted client and workspace, with
// the history kept by the caller.
//
//   bench_session --rss=session|loop [--count=N]
//       one JSON line: RSS and heap in use per idle session (or bare loop)
//       and per one after the conversation; one kind per process, so that
//       neither inherits the other's freed memory.
//   bench_session [Google Benchmark flags]
//       the times.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/loop.hpp"
#include "api/agent.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin/register.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace {

using namespace qavo;
using testing::FakeLlmClient;

constexpr int kTurns = 20;

// No key is ever used: the sessions answer from the scripted client.
constexpr const char* kAgentHcl = R"(
default_model = "anthropic/claude-sonnet"
providers {
  name = "anthropic"
  api_key = "sk-ant-bench"
  base_url = "http://127.0.0.1:9"
  models {
    id = "claude-sonnet"
  }
}
)";

// A turn: the model reads the workspace's notes, then answers.
void push_turn(FakeLlmClient& client, int turn) {
  client.push(testing::reply_step(
      testing::tool_reply({{"read-" + std::to_string(turn), "read", {{"file_path", "notes.txt"}}}})));
  client.push(
      testing::reply_step(testing::text_reply("Turn " + std::to_string(turn) + ": the notes say hello.")));
}

std::string prompt_of(int turn) { return "Question " + std::to_string(turn) + ": what do the notes say?"; }

// The workspace, the scripted client and an agent over it, as from_config
// builds one but with the scripted client as its default.
struct World {
  testing::TempDir ws;
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent;

  World() {
    ws.write("notes.txt", "hello\nfrom the notes\n");
    client->set_recording(false);
    auto built = rt::block_on(api::Agent::create(kAgentHcl));
    if (!built) {
      std::fprintf(stderr, "agent: %s\n", built.error().to_string().c_str());
      std::exit(1);
    }
    agent = std::make_shared<api::Agent>(client, (*built)->code_config(), (*built)->config());
  }

  std::shared_ptr<api::AgentSession> open() const {
    auto s = agent->session(ws.str());
    if (!s) {
      std::fprintf(stderr, "session: %s\n", s.error().to_string().c_str());
      std::exit(1);
    }
    return std::move(*s);
  }
};

// The reference: what a session holds for its runs, set up by hand.
struct BareLoop {
  std::shared_ptr<tools::ToolExecutor> executor;
  agent::AgentLoop loop;
  std::vector<llm::Message> history;

  BareLoop(std::shared_ptr<llm::LlmClient> client, const std::string& ws)
      : executor(tools::make_tool_executor(ws)),
        loop(std::move(client), executor, tools::ToolContext(ws), config(*executor)) {}

  static agent::AgentConfig config(const tools::ToolExecutor& executor) {
    agent::AgentConfig c;
    c.tools = executor.registry()->shared_definitions();
    return c;
  }
};

bool converse(World& w, api::AgentSession& s) {
  for (int t = 0; t < kTurns; ++t) {
    push_turn(*w.client, t);
    if (!rt::block_on(s.send(prompt_of(t)))) return false;
  }
  return true;
}

bool converse(World& w, BareLoop& b) {
  for (int t = 0; t < kTurns; ++t) {
    push_turn(*w.client, t);
    auto r = rt::block_on(b.loop.run_prompt(std::move(b.history), prompt_of(t),
                                            {.session_id = "bare",
                                             .cancel = rt::CancellationToken(),
                                             .observation = agent::RunObservation::Hooked}));
    if (!r) return false;
    b.history = std::move(r->messages);
  }
  return true;
}

// ---- memory

struct Usage {
  long rss = 0;   // bytes resident
  long heap = 0;  // bytes handed out by malloc
};

Usage usage_now() {
  long pages_total = 0, pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  struct mallinfo2 mi = mallinfo2();
  return {pages_resident * sysconf(_SC_PAGESIZE), static_cast<long>(mi.uordblks + mi.hblkhd)};
}

// Opens `count` of a kind, then holds the conversation on each, reading the
// usage before, after opening and after the conversations. One of a kind is
// opened and used first, so that first-use costs (code pages, runtime
// threads, lazily built tables) are not charged to the others.
template <class Open>
int measure_rss(World& w, std::string_view kind, int count, Open open) {
  {
    auto warm = open();
    if (!converse(w, *warm)) return 1;
  }
  malloc_trim(0);
  Usage before = usage_now();
  std::vector<decltype(open())> held;
  held.reserve(count);
  for (int i = 0; i < count; ++i) held.push_back(open());
  Usage opened = usage_now();
  for (auto& one : held)
    if (!converse(w, *one)) return 1;
  Usage talked = usage_now();
  auto per = [count](long a, long b) { return static_cast<double>(b - a) / count; };
  std::printf(
      "{\"kind\": \"%.*s\", \"count\": %d, \"turns\": %d, \"rss_idle\": %.0f, \"heap_idle\": %.0f, "
      "\"rss_after\": %.0f, \"heap_after\": %.0f}\n",
      static_cast<int>(kind.size()), kind.data(), count, kTurns, per(before.rss, opened.rss),
      per(before.heap, opened.heap), per(before.rss, talked.rss), per(before.heap, talked.heap));
  return 0;
}

int run_rss(std::string_view kind, int count) {
  World w;
  if (kind == "session") return measure_rss(w, kind, count, [&] { return w.open(); });
  if (kind == "loop")
    return measure_rss(w, kind, count, [&] { return std::make_unique<BareLoop>(w.client, w.ws.str()); });
  std::fprintf(stderr, "--rss takes session or loop\n");
  return 2;
}

// ---- time

// The CPU of every thread of the process, in microseconds: opening hands
// work to the runtime's threads, which the timer of this one does not see.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_OpenSession(benchmark::State& state) {
  World w;
  benchmark::IterationCount opened = 0;
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    auto s = w.open();
    opened += s->tool_executor->registry()->get("read") ? 1 : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["process_cpu_us"] = (process_cpu_us() - cpu0) / static_cast<double>(state.iterations());
  if (opened != state.iterations()) state.SkipWithError("a session opened without its tools");
}

void BM_BareLoopSetup(benchmark::State& state) {
  World w;
  for (auto _ : state) benchmark::DoNotOptimize(std::make_unique<BareLoop>(w.client, w.ws.str()));
}

void BM_SessionConversation(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    auto s = w.open();
    if (!converse(w, *s)) state.SkipWithError("a send failed");
  }
}

void BM_BareLoopConversation(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    BareLoop b(w.client, w.ws.str());
    if (!converse(w, b)) state.SkipWithError("a run failed");
  }
}

BENCHMARK(BM_OpenSession)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareLoopSetup)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SessionConversation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareLoopConversation)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind;
  int count = 200;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--rss=")) kind = arg.substr(6);
    if (arg.starts_with("--count=")) count = std::atoi(argv[i] + 8);
  }
  if (!kind.empty()) return count > 0 ? run_rss(kind, count) : 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
