/*
 * Maps a session record to and from JSON and keeps records in memory for the process-local store.
 * Each operation of that store first awaits the lock on the map, for writing in save and remove
 * and for reading in load, list and exists, and holds it until the coroutine returns. Results are
 * copied out under the lock, so a caller never holds a reference into the map.
 */
#include "session/session_store.hpp"

namespace qavo::session {
namespace {

// The part of the record's settings the record keeps so far.
struct StoredConfig {
  std::string workspace;
};

void to_json(json::Ordered& j, const StoredConfig& c) {
  json::ObjectWriter(j).field("workspace", c.workspace);
}

json::Status read_json(json::In in, StoredConfig& c) {
  return json::RecordReader(in, "struct SessionConfig").required("workspace", c.workspace).read();
}

}  // namespace

// The workspace is a plain member of SessionData but sits one level down in the JSON: "/w" is
// written as "config": {"workspace": "/w"}, and read_json unwraps it again.
void to_json(json::Ordered& j, const SessionData& d) {
  json::ObjectWriter(j)
      .field("id", d.id)
      .field("config", StoredConfig{d.workspace})
      .field("messages", d.messages)
      .field("total_usage", d.total_usage)
      .field("total_cost", d.total_cost)
      .field("cost_records", d.cost_records)
      .field("created_at", d.created_at)
      .field("updated_at", d.updated_at)
      .field("tasks", d.tasks);
}

json::Status read_json(json::In in, SessionData& d) {
  StoredConfig config;
  auto st = json::RecordReader(in, "struct SessionData")
                .required("id", d.id)
                .required("config", config)
                .required("messages", d.messages)
                .defaulted("total_usage", d.total_usage)
                .defaulted("total_cost", d.total_cost)
                .defaulted("cost_records", d.cost_records)
                .required("created_at", d.created_at)
                .required("updated_at", d.updated_at)
                .defaulted({"tasks", "todos"}, d.tasks)
                .read();
  // Moved over only after a successful read, so a failed one leaves d.workspace as it was. The
  // other members were handed to the reader directly and have no such guard.
  if (st) d.workspace = std::move(config.workspace);
  return st;
}

rt::Task<Expected<void>> SessionStore::health_check() const { co_return Expected<void>{}; }

rt::Task<Expected<void>> MemorySessionStore::save(SessionData data) const {
  auto records = co_await records_.write();
  // The key is copied out first because the next call moves the whole record, its id included,
  // into the map.
  std::string id = data.id;
  records->insert_or_assign(std::move(id), std::move(data));
  co_return Expected<void>{};
}

rt::Task<Expected<std::optional<SessionData>>> MemorySessionStore::load(std::string id) const {
  auto records = co_await records_.read();
  auto it = records->find(id);
  // An absent id is a success that holds an empty optional, so a caller has two things to check:
  // the Expected for failure, then the optional for presence.
  if (it == records->end()) co_return std::optional<SessionData>{};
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

}  // namespace qavo::session
