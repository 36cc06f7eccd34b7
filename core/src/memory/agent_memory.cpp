/*
 * Puts each remembered item into the shared store first and only then into a bounded in-memory
 * list, so whatever the list holds has already been accepted by the store. Recall queries go
 * straight to the store and do not consult the lists, which are seen through their own getters and
 * through the counts. The two lists have a lock each, and no method here holds both or keeps a
 * guard while it calls the store. With a prune policy set, the constructor also starts a
 * background task that lives as long as the facade.
 */
#include "memory/agent_memory.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"

namespace qavo::memory {
namespace {

// A pass at once, then one per period; a failed pass waits for the next.
rt::Task<void> prune_periodically(std::shared_ptr<MemoryStore> store, PrunePolicy policy,
                                  std::chrono::seconds period) {
  rt::Interval ticks(period);
  // The loop has no exit of its own and ends when PruneTask aborts the handle. The coroutine holds
  // its own reference to the store, so a pass never runs on a store that has gone.
  for (;;) {
    co_await ticks.tick();
    auto pruned = co_await store->prune(policy);
    if (!pruned) trace::warn(fmt::format("memory prune failed: {}", pruned.error().message()), {});
  }
}

}  // namespace

void to_json(json::Ordered& j, const MemoryStats& s) {
  json::ObjectWriter(j)
      .field("long_term_count", s.long_term_count)
      .field("short_term_count", s.short_term_count)
      .field("working_count", s.working_count);
}

// The facade owns its prune task and ends it when it goes.
struct AgentMemory::PruneTask {
  explicit PruneTask(rt::JoinHandle<void> h) : handle(std::move(h)) {}
  rt::JoinHandle<void> handle;
  ~PruneTask() { handle.abort(); }
};

AgentMemory::AgentMemory(std::shared_ptr<MemoryStore> store, MemoryConfig config)
    : store_(std::move(store)), max_short_term_(static_cast<std::size_t>(config.max_short_term)) {
  if (config.prune_policy) {
    // A zero period is no period: the shortest one stands in for it.
    const auto period = std::chrono::seconds(std::max<std::uint64_t>(config.prune_interval_secs, 1));
    // The task gets store_ and not the `store` argument, which the initialiser list has already
    // moved from.
    prune_ = std::make_unique<PruneTask>(rt::spawn(prune_periodically(store_, *config.prune_policy, period)));
  }
}

std::shared_ptr<AgentMemory> AgentMemory::with_config(std::shared_ptr<MemoryStore> store,
                                                      MemoryConfig config) {
  return std::make_shared<AgentMemory>(std::move(store), std::move(config));
}

// Defined here because destroying the unique_ptr needs the complete PruneTask, and the header only
// declares it.
AgentMemory::~AgentMemory() = default;

rt::Task<Expected<void>> AgentMemory::remember(MemoryItem item) const {
  // The facade keeps its own reference so the store outlives the call even
  // when the facade is dropped meanwhile.
  auto store = store_;
  // The store works on its own copy. FileMemoryStore, for one, cleans the id and clamps the
  // importance there, while the list below keeps the item as it was passed in.
  if (auto stored = co_await store->store(item); !stored) co_return stored;
  auto list = co_await short_term_.write();
  list->push_back(std::move(item));
  // One pop is enough, since each call adds one item under the write guard and the list was within
  // its limit before. With a limit of 2, [a, b] plus c becomes [b, c]; with a limit of 0 the new
  // item leaves at once.
  if (list->size() > max_short_term_) list->pop_front();
  co_return Expected<void>();
}

rt::Task<Expected<void>> AgentMemory::remember_success(std::string prompt, std::vector<std::string> tools,
                                                       std::string result) const {
  // The text must be formatted before `prompt` is moved into the metadata below.
  std::string content =
      fmt::format("Success: {}\nTools: {}\nResult: {}", prompt, fmt::join(tools, ", "), result);
  MemoryItem item = MemoryItem::create(std::move(content))
                        .with_importance(0.8f)
                        .with_tag("success")
                        .with_tag("pattern")
                        .with_metadata("prompt", std::move(prompt))
                        .with_metadata("tools", fmt::format("{}", fmt::join(tools, ",")));
  co_return co_await remember(std::move(item));
}

rt::Task<Expected<void>> AgentMemory::remember_failure(std::string prompt, std::string error,
                                                       std::vector<std::string> tools) const {
  // The attempted tools appear in this text alone; unlike a success, a failure has no "tools"
  // metadata.
  std::string content =
      fmt::format("Failure: {}\nError: {}\nAttempted tools: {}", prompt, error, fmt::join(tools, ", "));
  MemoryItem item = MemoryItem::create(std::move(content))
                        .with_importance(0.9f)
                        .with_tag("failure")
                        .with_tag("avoid")
                        .with_metadata("prompt", std::move(prompt))
                        .with_metadata("error", std::move(error));
  co_return co_await remember(std::move(item));
}

rt::Task<Expected<std::vector<MemoryItem>>> AgentMemory::recall_similar(std::string query,
                                                                        std::size_t limit) const {
  auto store = store_;
  co_return co_await store->search(std::move(query), limit);
}

rt::Task<Expected<std::vector<MemoryItem>>> AgentMemory::recall_by_tags(std::vector<std::string> tags,
                                                                        std::size_t limit) const {
  auto store = store_;
  co_return co_await store->search_by_tags(std::move(tags), limit);
}

rt::Task<Expected<std::vector<MemoryItem>>> AgentMemory::get_recent(std::size_t limit) const {
  auto store = store_;
  co_return co_await store->get_recent(limit);
}

rt::Task<std::vector<MemoryItem>> AgentMemory::get_short_term() const {
  auto list = co_await short_term_.read();
  co_return std::vector<MemoryItem>(list->begin(), list->end());
}

rt::Task<void> AgentMemory::clear_short_term() const { (co_await short_term_.write())->clear(); }

rt::Task<std::vector<MemoryItem>> AgentMemory::get_working() const { co_return *co_await working_.read(); }

rt::Task<void> AgentMemory::clear_working() const { (co_await working_.write())->clear(); }

rt::Task<Expected<MemoryStats>> AgentMemory::stats() const {
  auto store = store_;
  // The three numbers are read at three moments, so an item remembered meanwhile may show in one
  // count and not in another.
  auto long_term = co_await store->count();
  if (!long_term) co_return std::unexpected(std::move(long_term).error());
  // One list after the other, short-term first: no guard is held across
  // the wait for the next lock.
  const std::size_t short_term = (co_await short_term_.read())->size();
  const std::size_t working = (co_await working_.read())->size();
  co_return MemoryStats{*long_term, short_term, working};
}

}  // namespace qavo::memory
