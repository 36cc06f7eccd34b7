/*
 * Supplies the base store's default answers and the in-memory store's operations. Each map
 * operation takes the lock first, shared for reading or exclusive for changes, and keeps it until
 * its coroutine finishes.
 */
#include "store/session_store.hpp"

namespace qavo::store {

rt::Task<Expected<void>> SessionStore::health_check() const { co_return Expected<void>{}; }

rt::Task<Expected<std::optional<std::string>>> SessionStore::set_aside(std::string) const {
  co_return std::optional<std::string>{};
}

rt::Task<Expected<void>> MemorySessionStore::save(SessionData data) const {
  auto records = co_await records_.write();
  // The key gets its own copy, since data.id would otherwise refer into the very record being
  // moved.
  std::string id = data.id;
  records->insert_or_assign(std::move(id), std::move(data));
  co_return Expected<void>{};
}

rt::Task<Expected<std::optional<SessionData>>> MemorySessionStore::load(std::string id) const {
  auto records = co_await records_.read();
  auto it = records->find(id);
  if (it == records->end()) co_return std::optional<SessionData>{};
  // The record is copied while the read lock is held, so a concurrent save cannot change it
  // halfway through.
  co_return std::optional<SessionData>{it->second};
}

rt::Task<Expected<void>> MemorySessionStore::remove(std::string id) const {
  auto records = co_await records_.write();
  records->erase(id);
  co_return Expected<void>{};
}

rt::Task<Expected<std::vector<std::string>>> MemorySessionStore::list() const {
  auto records = co_await records_.read();
  std::vector<std::string> ids;
  ids.reserve(records->size());
  for (const auto& [id, record] : *records) ids.push_back(id);
  co_return ids;
}

rt::Task<bool> MemorySessionStore::exists(std::string id) const {
  auto records = co_await records_.read();
  co_return records->contains(id);
}

}  // namespace qavo::store
