#pragma once
// MemoryStore: the long-term memory behind the agent's memory facade, shared
// by reference between sessions, facades and tasks and used concurrently.
// Only the operations that runs use so far are declared.
#include <cstddef>
#include <string>
#include <vector>

#include "memory/memory_item.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::memory {

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Keeps the item.
  virtual rt::Task<Expected<void>> store(MemoryItem item) = 0;
  // At most `limit` items matching the query, most relevant first; changes nothing.
  virtual rt::Task<Expected<std::vector<MemoryItem>>> search(std::string query, std::size_t limit) = 0;
};

}  // namespace qavo::memory
