// Recall from a file memory store of 10,000 items, per query: the store's
// search (filter and rank on the in-memory index, then read the five items
// it returns) beside the same query answered from the item files alone, as
// a store without an index would have to (read, parse and lower-case every
// file, then rank).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "memory/file_memory_store.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/case.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qavo;
namespace stdfs = std::filesystem;

constexpr int kItems = 10'000;
constexpr std::size_t kLimit = 5;

// Queries of every selectivity: about a third, a tenth, one item, none.
const char* const kQueries[] = {"Tools: Read", "ERROR: timeout", "task 4242 ", "never said"};

const char* const kTools[] = {"read", "edit", "bash"};
const char* const kOutcomes[] = {"ok", "error: timeout", "error: denied", "ok", "ok", "ok", "ok", "ok", "ok",
                                 "ok"};

// The directory is written directly (item files and index.json), as the
// store itself would leave it, so that setting up stays linear.
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<memory::FileMemoryStore> store;

  Fixture() {
    stdfs::create_directories(dir / "items");
    std::vector<memory::IndexEntry> index;
    const ids::SysTime now = ids::now_utc();
    for (int i = 0; i < kItems; ++i) {
      memory::MemoryItem item =
          memory::MemoryItem::create("Success: task " + std::to_string(i) +
                                     " on the workspace\nTools: " + kTools[i % 3] +
                                     "\nResult: " + kOutcomes[i % 10] + " after some output text")
              .with_importance(static_cast<float>(i % 10) / 10.0f)
              .with_tag(i % 2 ? "success" : "failure");
      item.id = "item-" + std::to_string(i);
      item.timestamp = now - std::chrono::minutes(i);
      std::ofstream(dir / "items" / (item.id + ".json")) << json::pretty(item);
      index.push_back(memory::IndexEntry::from(item));
    }
    std::ofstream(dir / "index.json") << json::dump(index);
    store = rt::block_on(memory::FileMemoryStore::open(dir.path())).value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Recall(benchmark::State& state) {
  auto& f = fixture();
  const std::string query = kQueries[state.range(0)];
  for (auto _ : state) {
    auto items = rt::block_on(f.store->search(query, kLimit));
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_Recall)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: every item file read and parsed, then filtered and ranked.
void BM_RecallFromFiles(benchmark::State& state) {
  auto& f = fixture();
  const std::string needle = text::to_lower(kQueries[state.range(0)]);
  for (auto _ : state) {
    std::vector<memory::MemoryItem> hits;
    for (const auto& entry : stdfs::directory_iterator(f.dir / "items")) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      auto item = json::from_text<memory::MemoryItem>(text.str());
      if (item && text::to_lower(item->content).find(needle) != std::string::npos)
        hits.push_back(std::move(*item));
    }
    const ids::SysTime now = ids::now_utc();
    std::stable_sort(hits.begin(), hits.end(), [now](const auto& a, const auto& b) {
      return a.relevance_score(now) > b.relevance_score(now);
    });
    if (hits.size() > kLimit) hits.resize(kLimit);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_RecallFromFiles)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
