// Saving and loading a session of 10,000 messages through the file session
// store, beside the raw file work on the same bytes: writing the record's
// text to a temporary file, flushing and renaming it (what a save has to do
// at the least), and reading the file back whole.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "store/file_session_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qavo;

constexpr int kMessages = 10'000;

// Rounds of four messages: a prompt, a reply with a tool call, the tool's
// output, and the answer.
store::SessionData conversation() {
  store::SessionData d{.id = "bench", .config = {.workspace = "/home/dev/project"}};
  for (int i = 0; d.messages.size() < kMessages; ++i) {
    const std::string n = std::to_string(i);
    d.messages.push_back(llm::Message::user("Please look at src/module_" + n +
                                            ".rs and tell me why the build fails on the second target."));
    llm::Message call;
    call.role = "assistant";
    call.content.emplace_back(llm::ContentBlock::Text{"I will read the file first."});
    call.content.emplace_back(llm::ContentBlock::ToolUse{
        "call_" + n, "read", json::Value{{"file_path", "src/module_" + n + ".rs"}}});
    d.messages.push_back(std::move(call));
    d.messages.push_back(llm::Message::tool_result(
        "call_" + n, std::string(400, 'x') + "\nfn main() { println!(\"" + n + "\"); }\n", false));
    llm::Message answer;
    answer.role = "assistant";
    answer.content.emplace_back(
        llm::ContentBlock::Text{"The second target enables a feature that module " + n +
                                " does not declare; add it to the manifest and the build goes through. "
                                "\"Quotes\" and\nnew lines too."});
    d.messages.push_back(std::move(answer));
  }
  d.messages.resize(kMessages);
  return d;
}

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<store::FileSessionStore> store =
      rt::block_on(store::FileSessionStore::create(dir.path())).value();
  store::SessionData record = conversation();
  std::string text = json::pretty(record);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// BENCH_STORE_RECORD=<path> keeps the record's text there, for the run
// script's Python comparison.
void keep_record_text() {
  static const bool kept = [] {
    const char* path = std::getenv("BENCH_STORE_RECORD");
    return path && fs::write_file_atomic(path, std::string(path) + ".tmp", fixture().text).has_value();
  }();
  (void)kept;
}

void BM_Save(benchmark::State& state) {
  keep_record_text();
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!rt::block_on(f.store->save(f.record))) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(f.text.size());
}

void BM_RawWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const auto target = f.dir / "raw.json";
  const auto temp = f.dir / "raw.json.tmp";
  for (auto _ : state) {
    if (!fs::write_file_atomic(target, temp, f.text)) state.SkipWithError("write failed");
  }
}

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  (void)rt::block_on(f.store->save(f.record));
  for (auto _ : state) {
    auto loaded = rt::block_on(f.store->load("bench"));
    if (!loaded || !*loaded || (*loaded)->messages.size() != kMessages) state.SkipWithError("load failed");
    // Freeing the record is its user's business, later: not part of a load.
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
}

void BM_RawRead(benchmark::State& state) {
  Fixture& f = fixture();
  const auto path = f.dir / "raw.json";
  (void)fs::write_file_atomic(path, f.dir / "raw.json.tmp", f.text);
  for (auto _ : state) benchmark::DoNotOptimize(fs::read_file_if_exists(path));
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
