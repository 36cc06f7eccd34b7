#include "memory/agent_memory.hpp"

namespace qavo::memory {

rt::Task<Expected<std::vector<MemoryItem>>> AgentMemory::recall_similar(std::string query,
                                                                        std::size_t limit) const {
  // The facade keeps its own reference so the store outlives the call even
  // when the facade is dropped meanwhile.
  auto store = store_;
  co_return co_await store->search(std::move(query), limit);
}

}  // namespace qavo::memory
