#pragma once
// AgentMemory: a session's front to long-term memory, over a shared store.
// It writes remembered items to the store, keeps a bounded short-term list
// of what it remembered itself (oldest dropped first) and a working list
// that nothing fills, and forwards recall queries to the store unchanged.
// Shared by reference between the session and the run settings of its runs;
// every operation may run concurrently with every other. No lock is held
// while the store is called.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "memory/agent_memory_fwd.hpp"
#include "memory/memory_config.hpp"
#include "memory/memory_item.hpp"
#include "memory/memory_store.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::memory {

struct MemoryStats {
  std::uint64_t long_term_count = 0;   // the store's count
  std::uint64_t short_term_count = 0;  // items in the short-term list
  std::uint64_t working_count = 0;     // items in the working list

  bool operator==(const MemoryStats&) const = default;
};
void to_json(json::Ordered& j, const MemoryStats& s);

class AgentMemory {
 public:
  // With a prune policy in `config`, a prune task runs one pass at once and
  // one every `pruneIntervalSecs` (at least one second) until the facade
  // goes; it must then be built where the runtime can spawn tasks.
  explicit AgentMemory(std::shared_ptr<MemoryStore> store, MemoryConfig config = {});
  static std::shared_ptr<AgentMemory> with_config(std::shared_ptr<MemoryStore> store, MemoryConfig config);
  ~AgentMemory();
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;

  const std::shared_ptr<MemoryStore>& store() const { return store_; }

  // Hands a copy to the store, then keeps the item in the short-term list;
  // the store's failure is the error and leaves the list as it was.
  rt::Task<Expected<void>> remember(MemoryItem item) const;
  // A task that worked: "Success: {prompt}\nTools: {tools}\nResult: {result}",
  // importance 0.8, tags "success" and "pattern".
  rt::Task<Expected<void>> remember_success(std::string prompt, std::vector<std::string> tools,
                                            std::string result) const;
  // A task that failed: "Failure: {prompt}\nError: {error}\nAttempted tools:
  // {tools}", importance 0.9, tags "failure" and "avoid".
  rt::Task<Expected<void>> remember_failure(std::string prompt, std::string error,
                                            std::vector<std::string> tools) const;

  // The store's queries, unchanged (items in the store's order, or its error).
  rt::Task<Expected<std::vector<MemoryItem>>> recall_similar(std::string query, std::size_t limit) const;
  rt::Task<Expected<std::vector<MemoryItem>>> recall_by_tags(std::vector<std::string> tags,
                                                             std::size_t limit) const;
  rt::Task<Expected<std::vector<MemoryItem>>> get_recent(std::size_t limit) const;

  // Copies, oldest first; neither touches the store.
  rt::Task<std::vector<MemoryItem>> get_short_term() const;
  rt::Task<void> clear_short_term() const;
  rt::Task<std::vector<MemoryItem>> get_working() const;
  rt::Task<void> clear_working() const;

  // The store's count (its failure is the error) and the two list sizes.
  rt::Task<Expected<MemoryStats>> stats() const;

 private:
  struct PruneTask;

  std::shared_ptr<MemoryStore> store_;
  rt::RwLock<std::deque<MemoryItem>> short_term_;
  rt::RwLock<std::vector<MemoryItem>> working_;
  std::size_t max_short_term_;
  std::unique_ptr<PruneTask> prune_;
};

}  // namespace qavo::memory
