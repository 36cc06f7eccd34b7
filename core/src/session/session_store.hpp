#pragma once
// SessionStore: where saved sessions are kept under their ids, so that a
// session can be saved and later resumed. Shared by every session that uses
// it; every implementation guards its own state, so all operations are const.
// MemorySessionStore keeps the records in the process (tests, hosts that
// persist nothing).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.hpp"
#include "planning/plan.hpp"
#include "platform/base/error.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"
#include "telemetry/llm_cost_record.hpp"

namespace qavo::session {

// The stored form of one session: what resume reads (id, workspace,
// history), what the session spent, the save times and the tasks tracked in
// it. A record without the later fields reads with them zero and empty.
struct SessionData {
  std::string id{};
  std::string workspace{};                               // the session's workspace directory
  std::vector<llm::Message> messages{};                  // the history, oldest first
  llm::TokenUsage total_usage{};                         // summed over the session's model calls
  double total_cost = 0.0;                               // US dollars
  std::vector<telemetry::LlmCostRecord> cost_records{};  // one per model call
  std::int64_t created_at = 0;                           // seconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::vector<planning::Task> tasks{};  // kept by the store, not by the session

  bool operator==(const SessionData&) const = default;
};

// The JSON form: "id", "config" (an object holding "workspace"), "messages",
// "total_usage", "total_cost", "cost_records", "created_at", "updated_at",
// "tasks" (also read as "todos"). The usage, cost and task keys may be
// missing, so records written before they existed still read.
void to_json(json::Ordered& j, const SessionData& d);
json::Status read_json(json::In in, SessionData& d);

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Stores the record under its id, replacing an earlier one.
  virtual rt::Task<Expected<void>> save(SessionData data) const = 0;
  // The record stored under exactly this id, or nothing.
  virtual rt::Task<Expected<std::optional<SessionData>>> load(std::string id) const = 0;
  // Removes the record; removing an absent one succeeds.
  virtual rt::Task<Expected<void>> remove(std::string id) const = 0;
  // The stored ids, in no defined order.
  virtual rt::Task<Expected<std::vector<std::string>>> list() const = 0;
  virtual rt::Task<bool> exists(std::string id) const = 0;
  // Whether the store can serve requests; success unless overridden.
  virtual rt::Task<Expected<void>> health_check() const;
  // "file", "memory", ...
  virtual std::string_view backend_name() const = 0;
};

// Records kept in a map for the life of the store, copied in and out whole so
// that no caller shares a record with the store. Never fails.
class MemorySessionStore final : public SessionStore {
 public:
  rt::Task<Expected<void>> save(SessionData data) const override;
  rt::Task<Expected<std::optional<SessionData>>> load(std::string id) const override;
  rt::Task<Expected<void>> remove(std::string id) const override;
  rt::Task<Expected<std::vector<std::string>>> list() const override;
  rt::Task<bool> exists(std::string id) const override;
  std::string_view backend_name() const override { return "memory"; }

 private:
  rt::RwLock<std::map<std::string, SessionData, std::less<>>> records_;
};

}  // namespace qavo::session
