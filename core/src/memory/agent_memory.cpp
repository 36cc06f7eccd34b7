#include "memory/agent_memory.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <utility>

#include "platform/ids/uuid.hpp"

namespace qavo::memory {
namespace {

MemoryItem new_item(std::string content, float importance, std::vector<std::string> tags) {
  MemoryItem item;
  item.id = ids::uuid_v4();
  item.content = std::move(content);
  item.timestamp = ids::now_utc();
  item.importance = importance;
  item.tags = std::move(tags);
  return item;
}

}  // namespace

rt::Task<Expected<void>> AgentMemory::remember(MemoryItem item) const {
  // The facade keeps its own reference so the store outlives the call even
  // when the facade is dropped meanwhile.
  auto store = store_;
  co_return co_await store->store(std::move(item));
}

rt::Task<Expected<void>> AgentMemory::remember_success(std::string prompt, std::vector<std::string> tools,
                                                       std::string result) const {
  MemoryItem item =
      new_item(fmt::format("Success: {}\nTools: {}\nResult: {}", prompt, fmt::join(tools, ", "), result),
               0.8f, {"success", "pattern"});
  item.metadata = {{"prompt", std::move(prompt)}, {"tools", fmt::format("{}", fmt::join(tools, ","))}};
  co_return co_await remember(std::move(item));
}

rt::Task<Expected<void>> AgentMemory::remember_failure(std::string prompt, std::string error,
                                                       std::vector<std::string> tools) const {
  MemoryItem item = new_item(
      fmt::format("Failure: {}\nError: {}\nAttempted tools: {}", prompt, error, fmt::join(tools, ", ")), 0.9f,
      {"failure", "avoid"});
  item.metadata = {{"prompt", std::move(prompt)}, {"error", std::move(error)}};
  co_return co_await remember(std::move(item));
}

rt::Task<Expected<std::vector<MemoryItem>>> AgentMemory::recall_similar(std::string query,
                                                                        std::size_t limit) const {
  auto store = store_;
  co_return co_await store->search(std::move(query), limit);
}

}  // namespace qavo::memory
