#pragma once
// AgentMemory: a session's front to long-term memory, over a shared store.
// Shared by reference between the session and the run settings of its runs;
// every operation may run concurrently with every other.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "memory/agent_memory_fwd.hpp"
#include "memory/memory_item.hpp"
#include "memory/memory_store.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::memory {

class AgentMemory {
 public:
  explicit AgentMemory(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

  const std::shared_ptr<MemoryStore>& store() const { return store_; }

  // Hands the item to the store; the store's failure is the error.
  rt::Task<Expected<void>> remember(MemoryItem item) const;
  // A task that worked: "Success: {prompt}\nTools: {tools}\nResult: {result}",
  // importance 0.8, tags "success" and "pattern".
  rt::Task<Expected<void>> remember_success(std::string prompt, std::vector<std::string> tools,
                                            std::string result) const;
  // A task that failed: "Failure: {prompt}\nError: {error}\nAttempted tools:
  // {tools}", importance 0.9, tags "failure" and "avoid".
  rt::Task<Expected<void>> remember_failure(std::string prompt, std::string error,
                                            std::vector<std::string> tools) const;

  // The store's search for this query and limit, unchanged (items or error).
  rt::Task<Expected<std::vector<MemoryItem>>> recall_similar(std::string query, std::size_t limit) const;

 private:
  std::shared_ptr<MemoryStore> store_;
};

}  // namespace qavo::memory
