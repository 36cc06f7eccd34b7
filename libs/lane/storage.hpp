#pragma once
// Persistence of queued commands and dead letters. LocalStorage keeps them
// in memory (the authority) and rewrites `commands.json` or
// `dead_letters.json` whole after each change of its set: written to a
// temporary file, flushed and renamed into place on the blocking pool, under
// the set's lock, so two rewrites of one file never overlap and a crash
// leaves the old file or the new one. A file that cannot be read at start is
// moved aside with a warning rather than overwritten. The queue records each
// command from its enqueueing until it succeeds or fails for good, and adds
// a dead letter for each one that failed for good.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/lane/dlq.hpp"
#include "libs/lane/error.hpp"
#include "platform/json/in.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::lane {

struct StoredCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  json::Value payload;
  std::uint32_t retry_count = 0;
  ids::SysTime created_at;
  std::optional<ids::SysTime> last_attempt_at;
};

// The stored form of a dead letter has the same fields.
using StoredDeadLetter = DeadLetter;

void to_json(json::Ordered& j, const StoredCommand& c);
json::Status read_json(json::In in, StoredCommand& c);
json::Status read_json(json::In in, DeadLetter& d);

using StorageStatus = std::expected<void, LaneError>;

class Storage {
 public:
  virtual ~Storage() = default;
  // Replaces a record with the same id.
  virtual rt::Task<StorageStatus> save_command(StoredCommand record) = 0;
  virtual rt::Task<std::expected<std::vector<StoredCommand>, LaneError>> load_commands() = 0;
  virtual rt::Task<StorageStatus> remove_command(std::string id) = 0;
  virtual rt::Task<StorageStatus> save_dead_letter(StoredDeadLetter record) = 0;
  virtual rt::Task<std::expected<std::vector<StoredDeadLetter>, LaneError>> load_dead_letters() = 0;
  virtual rt::Task<StorageStatus> clear_dead_letters() = 0;
  virtual rt::Task<StorageStatus> clear_all() = 0;
};

// What opening does with the commands recorded in the directory. The
// directory belongs to one storage at a time, so they were left by an
// earlier owner: `keep` loads them for a caller that looks at them; a queue
// that opens its own storage uses `drop`, since those commands ended with
// their process, can never finish and be removed, and would pile up with
// every restart.
enum class EarlierCommands : std::uint8_t { keep, drop };

class LocalStorage final : public Storage {
 public:
  // Creates the directory and loads both files. With EarlierCommands::drop
  // the recorded commands are left out (with a warning) and the commands
  // file is rewritten without them; the dead letters are always kept.
  static rt::Task<std::expected<std::shared_ptr<LocalStorage>, LaneError>> open(
      std::filesystem::path dir, EarlierCommands earlier = EarlierCommands::keep);

  std::filesystem::path commands_path() const { return dir_ / "commands.json"; }
  std::filesystem::path dead_letters_path() const { return dir_ / "dead_letters.json"; }

  rt::Task<StorageStatus> save_command(StoredCommand record) override;
  rt::Task<std::expected<std::vector<StoredCommand>, LaneError>> load_commands() override;
  rt::Task<StorageStatus> remove_command(std::string id) override;
  rt::Task<StorageStatus> save_dead_letter(StoredDeadLetter record) override;
  rt::Task<std::expected<std::vector<StoredDeadLetter>, LaneError>> load_dead_letters() override;
  rt::Task<StorageStatus> clear_dead_letters() override;
  rt::Task<StorageStatus> clear_all() override;

  explicit LocalStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  rt::Task<StorageStatus> persist_commands();
  rt::Task<StorageStatus> persist_dead_letters();

  std::filesystem::path dir_;
  rt::RwLock<std::map<std::string, StoredCommand>> commands_;
  rt::RwLock<std::vector<StoredDeadLetter>> dead_letters_;
};

}  // namespace qavo::lane
