#pragma once
// MemoryStore: the long-term memory behind the agent's memory facade, shared
// by reference between sessions, facades and tasks and used concurrently, so
// every implementation guards its own state. Which items a query selects and
// in which order is the implementation's (file_memory_store.hpp).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_config.hpp"
#include "memory/memory_item.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::memory {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Keeps the item, replacing one with the same id.
  virtual rt::Task<Expected<void>> store(MemoryItem item) = 0;
  // The item with this id, or none.
  virtual rt::Task<Expected<std::optional<MemoryItem>>> retrieve(std::string id) = 0;
  // At most `limit` items whose content holds the query, most relevant first.
  virtual rt::Task<Expected<std::vector<MemoryItem>>> search(std::string query, std::size_t limit) = 0;
  // At most `limit` items carrying one of the tags, most relevant first.
  virtual rt::Task<Expected<std::vector<MemoryItem>>> search_by_tags(std::vector<std::string> tags,
                                                                     std::size_t limit) = 0;
  // The `limit` newest items, newest first.
  virtual rt::Task<Expected<std::vector<MemoryItem>>> get_recent(std::size_t limit) = 0;
  // At most `limit` items of at least this importance, most important first.
  virtual rt::Task<Expected<std::vector<MemoryItem>>> get_important(float minimum, std::size_t limit) = 0;
  virtual rt::Task<Expected<void>> remove(std::string id) = 0;  // `delete`, a keyword here
  virtual rt::Task<Expected<void>> clear() = 0;
  virtual rt::Task<Expected<std::size_t>> count() = 0;
  // Removes what the policy says may go; the number of items removed.
  virtual rt::Task<Expected<std::size_t>> prune(PrunePolicy policy) = 0;
};

}  // namespace qavo::memory
