// The memory facade: the recorded items, the short-term bound, store errors
// passed through, and the prune task's life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "memory/agent_memory.hpp"
#include "memory/file_memory_store.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::memory {
namespace {

// Drives the memory facade over two stores: a file store in a temporary directory, which shows
// what is really recorded, and ListStore, whose counters and failures make the bound, passed-on
// errors and pruning observable. Tests build a facade with with_config and run its coroutines
// through block_on. ok turns an error into an exception, so a broken step ends the test there,
// while the error tests look at the Expected itself. Pruning runs in the background, so its test
// waits with time limits.
template <class T>
T ok(Expected<T> out) {
  if (!out) throw std::runtime_error(out.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A store in memory that keeps and counts items; with `down` set every
// operation fails with "store down". Counts prune passes.
class ListStore final : public MemoryStore {
 public:
  static Error failure() { return Error("store down"); }
  rt::Task<Expected<void>> store(MemoryItem) override {
    if (down) co_return std::unexpected(failure());
    // Only the number goes up and the item is dropped, which is enough for the counts that stats
    // reports.
    ++items;
    co_return Expected<void>();
  }
  rt::Task<Expected<std::size_t>> count() override {
    if (down) co_return std::unexpected(failure());
    co_return items.load();
  }
  rt::Task<Expected<std::size_t>> prune(PrunePolicy) override {
    // The pass is counted before it fails, and it fails whatever `down` says, so the prune test
    // gets its logged error without setting the switch.
    ++prunes;
    co_return std::unexpected(failure());
  }
  // The facade forwards these unchanged; only the failure is looked at here.
  rt::Task<Expected<std::optional<MemoryItem>>> retrieve(std::string) override {
    co_return std::unexpected(failure());
  }
  rt::Task<Expected<std::vector<MemoryItem>>> search(std::string, std::size_t) override {
    co_return std::unexpected(failure());
  }
  rt::Task<Expected<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string>, std::size_t) override {
    co_return std::unexpected(failure());
  }
  rt::Task<Expected<std::vector<MemoryItem>>> get_recent(std::size_t) override {
    co_return std::unexpected(failure());
  }
  rt::Task<Expected<std::vector<MemoryItem>>> get_important(float, std::size_t) override {
    co_return std::unexpected(failure());
  }
  rt::Task<Expected<void>> remove(std::string) override { co_return std::unexpected(failure()); }
  rt::Task<Expected<void>> clear() override { co_return std::unexpected(failure()); }

  // Atomic because a facade's prune task can call the store while the test thread is reading
  // these.
  std::atomic<bool> down = false;
  std::atomic<std::size_t> items = 0;
  std::atomic<int> prunes = 0;
};

class Facade : public ::testing::Test {
 protected:
  // Must stay declared before `store`: the store's initializer uses its path, and members are
  // destroyed in reverse, so the fixture lets go of the store before the directory.
  testing::TempDir dir;
  std::shared_ptr<FileMemoryStore> store = ok(rt::block_on(FileMemoryStore::open(dir.path())));
};

TEST_F(Facade, RecordedItems) {
  auto memory = AgentMemory::with_config(store, {});
  ok(rt::block_on(memory->remember_success("fix it", {"read", "edit"}, "done")));
  ok(rt::block_on(memory->remember_success("p", {}, "r")));
  ok(rt::block_on(memory->remember_failure("q", "boom", {})));
  const auto items = rt::block_on(memory->get_short_term());
  ASSERT_EQ(items.size(), 3u);

  // The content joins tool names with a comma and a space, while the metadata below joins them
  // with a bare comma.
  EXPECT_EQ(items[0].content, "Success: fix it\nTools: read, edit\nResult: done");
  EXPECT_EQ(items[0].importance, 0.8f);
  EXPECT_EQ(items[0].tags, (std::vector<std::string>{"success", "pattern"}));
  EXPECT_EQ(items[0].metadata,
            (std::map<std::string, std::string>{{"prompt", "fix it"}, {"tools", "read,edit"}}));
  // An empty tool list keeps its label and trailing space, and the metadata keeps the "tools" key
  // with an empty value.
  EXPECT_EQ(items[1].content, "Success: p\nTools: \nResult: r");
  EXPECT_EQ(items[1].metadata.at("tools"), "");
  EXPECT_EQ(items[2].content, "Failure: q\nError: boom\nAttempted tools: ");
  EXPECT_EQ(items[2].importance, 0.9f);
  EXPECT_EQ(items[2].tags, (std::vector<std::string>{"failure", "avoid"}));
  // Comparing the whole map also shows that a failure records no "tools" key; attempted tools
  // appear in the content alone.
  EXPECT_EQ(items[2].metadata, (std::map<std::string, std::string>{{"prompt", "q"}, {"error", "boom"}}));

  // The store holds the same items, found again through the facade.
  auto stored = ok(rt::block_on(store->retrieve(items[0].id)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, items[0].content);
  EXPECT_EQ(ok(rt::block_on(memory->recall_by_tags({"avoid"}, 5))).size(), 1u);
  // The query's capitals must not matter. Only the first item contains "fix it", so it has to be
  // the first hit, and at(0) throws if nothing is found.
  EXPECT_EQ(ok(rt::block_on(memory->recall_similar("FIX IT", 5))).at(0).id, items[0].id);
  EXPECT_EQ(ok(rt::block_on(memory->get_recent(5))).size(), 3u);
}

TEST_F(Facade, TheShortTermListDropsItsOldest) {
  struct Case {
    std::uint64_t bound;
    int remembered;
    std::size_t kept;
  };
  // 101 items under a bound of 100 lose "item 0"; a bound of 0 keeps nothing rather than meaning
  // unlimited; 2 items under a bound of 2 lose none.
  for (const Case c : {Case{100, 101, 100}, Case{0, 3, 0}, Case{2, 2, 2}}) {
    MemoryConfig config;
    config.max_short_term = c.bound;
    // Each case needs a fresh store, as the long-term count below is expected to start from zero.
    auto memory = AgentMemory::with_config(std::make_shared<ListStore>(), config);
    for (int i = 0; i < c.remembered; ++i)
      ok(rt::block_on(memory->remember(MemoryItem::create("item " + std::to_string(i)))));
    const auto items = rt::block_on(memory->get_short_term());
    ASSERT_EQ(items.size(), c.kept) << c.bound;
    if (c.kept > 0) {
      // The first survivor's number equals how many were dropped: 101 - 100 gives "item 1". The
      // subtraction is unsigned, so a case must never keep more than it remembers.
      EXPECT_EQ(items.front().content, "item " + std::to_string(c.remembered - c.kept));
    }
    const auto stats = ok(rt::block_on(memory->stats()));
    // The long-term figure counts everything remembered, as the bound trims only the short-term
    // list.
    EXPECT_EQ(stats, (MemoryStats{static_cast<std::uint64_t>(c.remembered), c.kept, 0}));

    rt::block_on(memory->clear_short_term());
    EXPECT_EQ(ok(rt::block_on(memory->stats())).long_term_count, static_cast<std::uint64_t>(c.remembered));
    EXPECT_EQ(ok(rt::block_on(memory->stats())).short_term_count, 0u);
  }
  EXPECT_EQ(json::dump(MemoryStats{3, 2, 0}),
            R"({"long_term_count":3,"short_term_count":2,"working_count":0})");
}

TEST_F(Facade, StoreErrorsPassThroughAndLeaveTheListAlone) {
  auto down = std::make_shared<ListStore>();
  down->down = true;
  auto memory = AgentMemory::with_config(down, {});
  // Both calls give the same result type, so one loop can check a plain item and a built failure
  // record.
  for (auto result : {rt::block_on(memory->remember(MemoryItem::create("x"))),
                      rt::block_on(memory->remember_failure("p", "e", {"t"}))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "store down");
  }
  // An item the store refused must not show up in the short-term list either.
  EXPECT_TRUE(rt::block_on(memory->get_short_term()).empty());
  // stats needs the store's count, so it passes the error on instead of reporting partial figures.
  EXPECT_FALSE(rt::block_on(memory->stats()));
  EXPECT_FALSE(rt::block_on(memory->recall_similar("x", 5)));
}

// The first pass runs at once; a failed pass is logged; the task ends with
// the facade, so the store sees no further prunes.
TEST_F(Facade, ThePruneTaskRunsAtOnceAndEndsWithTheFacade) {
  // Has to exist before the facade, because the first prune pass may log as soon as the facade is
  // built.
  trace::CaptureSink capture;
  auto down = std::make_shared<ListStore>();
  MemoryConfig config;
  config.prune_policy = PrunePolicy{};
  config.prune_interval_secs = 0;  // stands for one second
  auto memory = AgentMemory::with_config(down, config);
  ASSERT_TRUE(capture.wait_for("memory prune failed: store down", std::chrono::seconds(10)));
  memory.reset();
  // The aborted task drops its frame and with it its reference to the store.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One reference is the test's own, so any more means something still holds the store. The
  // release happens on another thread, hence the polling, and the time limit turns a leak into a
  // failed check instead of a hang.
  while (down.use_count() > 1 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(down.use_count(), 1) << "the prune task outlived its facade";
  // Only a lower bound is certain, since another pass may run before the reset.
  EXPECT_GE(down->prunes, 1);
}

}  // namespace
}  // namespace qavo::memory
