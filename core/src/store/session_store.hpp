#pragma once
// SessionStore: where saved sessions are kept under their ids, so that a
// session can be saved and later resumed. Shared by every session that uses
// it; every implementation guards its own state, so all operations are const.
// FileSessionStore (file_session_store.hpp) keeps one JSON file per session
// in a directory; MemorySessionStore keeps the records in the process (tests, hosts that
// persist nothing).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"
#include "store/session_data.hpp"

namespace qavo::store {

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
  // Moves the record stored under the id out of the way, keeping it, so
  // that a save does not replace a record that could not be read. The name
  // it is kept under; nothing when nothing is stored under the id or the
  // store cannot hold an unreadable record (the default).
  virtual rt::Task<Expected<std::optional<std::string>>> set_aside(std::string id) const;
  // "file", "memory", ...
  virtual std::string_view backend_name() const = 0;
};

// Records kept in a map for the life of the store, copied in and out whole so
// that no caller shares a record with the store. Ids are exact. Never fails.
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

}  // namespace qavo::store
