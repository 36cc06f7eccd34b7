/*
 * Keeps two sets, commands by id and dead letters in order of arrival, in memory and mirrors each
 * to its own JSON file. Opening checks and creates the directory, loads both files on the blocking
 * pool and fills the sets; after that the load methods answer from memory alone. A save, a removal
 * or clear_dead_letters edits its set under the write lock, lets go of the lock, and then calls
 * the matching persist method, which takes the same lock itself and writes the whole set. The
 * persist methods must therefore not be called with that lock held.
 */
#include "libs/lane/storage.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <system_error>

#include "platform/base/io_error.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/files.hpp"
#include "platform/ids/rfc3339.hpp"
#include "platform/json/record.hpp"
#include "platform/json/time_field.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/log.hpp"

namespace qavo::lane {

void to_json(json::Ordered& j, const StoredCommand& c) {
  std::optional<std::string> last;
  // A command that was never tried keeps an empty optional here instead of a made-up time.
  if (c.last_attempt_at) last = ids::format_rfc3339(*c.last_attempt_at);
  json::ObjectWriter(j)
      .field("id", c.id)
      .field("command_type", c.command_type)
      .field("lane_id", c.lane_id)
      .field("payload", c.payload)
      .field("retry_count", c.retry_count)
      .field("created_at", ids::format_rfc3339(c.created_at))
      .field("last_attempt_at", last);
}

json::Status read_json(json::In in, StoredCommand& c) {
  auto created = [&c](json::In v) { return json::read_rfc3339(v, c.created_at); };
  auto last = [&c](json::In v) -> json::Status {
    // A null leaves last_attempt_at unset. A real value is parsed into a local first, so a failed
    // parse does not touch the record.
    if (v.is_null()) return {};
    ids::SysTime t;
    if (auto st = json::read_rfc3339(v, t); !st) return st;
    c.last_attempt_at = t;
    return {};
  };
  return json::RecordReader(in, "struct StoredCommand")
      .required("id", c.id)
      .required("command_type", c.command_type)
      .required("lane_id", c.lane_id)
      .required("payload", c.payload)
      .required("retry_count", c.retry_count)
      .custom("created_at", json::Presence::required, created)
      .custom("last_attempt_at", json::Presence::optional, last)
      .read();
}

json::Status read_json(json::In in, DeadLetter& d) {
  auto failed = [&d](json::In v) { return json::read_rfc3339(v, d.failed_at); };
  return json::RecordReader(in, "struct StoredDeadLetter")
      .required("command_id", d.command_id)
      .required("command_type", d.command_type)
      .required("lane_id", d.lane_id)
      .required("error", d.error)
      .required("attempts", d.attempts)
      .custom("failed_at", json::Presence::required, failed)
      .read();
}

namespace {

namespace fs = std::filesystem;

// Writes `text` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a reader sees the old content or the new; a
// failed write leaves no temporary file behind.
std::expected<void, IoError> replace_file(const fs::path& path, const std::string& text) {
  // concat extends the file name, so commands.json becomes commands.json.tmp in the same
  // directory, where a rename can replace the target in one step. The name is fixed, so two writes
  // to one path must not run together; the persist methods ensure that by holding the set's lock.
  const fs::path tmp = fs::path(path).concat(".tmp");
  auto written = qavo::fs::write_file_atomic(path, tmp, text, 0644);
  if (written) return {};
  ::unlink(tmp.c_str());
  return std::unexpected(std::move(written.error().error));
}

// A stored set read at start: absent when the file does not exist; a file
// that cannot be read or parsed is renamed aside, so the next rewrite cannot
// destroy what it held.
template <class T>
std::vector<T> load_file(const fs::path& path) {
  std::string problem;
  auto text = qavo::fs::read_file_if_exists(path);
  // The outer value says the read went well, the empty inner one that there is no file, as on a
  // first start. That is no problem worth a warning.
  if (text && !*text) return {};
  if (!text) {
    problem = text.error().to_string();
  } else {
    // All or nothing: either the whole file parses and its records are returned, or it is treated
    // as unreadable and the set starts empty.
    auto records = json::from_text<std::vector<T>>(**text);
    if (records) return std::move(*records);
    problem = records.error().to_string();
  }
  // The time in the name keeps files set aside by different starts apart, for example
  // commands.json.malformed-1700000000000.
  const fs::path aside = fs::path(path).concat(fmt::format(".malformed-{}", ids::unix_millis()));
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    trace::warn("Lane storage file {} cannot be read ({}) nor moved aside: {}", path.string(), problem,
                IoError::text_of(ec));
  } else {
    trace::warn("Lane storage file {} cannot be read ({}); moved it to {}", path.string(), problem,
                aside.string());
  }
  return {};
}

// Path and text are taken by value and moved into the job, so the blocking thread owns what it
// reads while this coroutine is suspended. `what` is used only in the error message.
rt::Task<StorageStatus> rewrite(fs::path path, std::string text, const char* what) {
  auto job = [path = std::move(path), text = std::move(text)] { return replace_file(path, text); };
  auto written = co_await rt::spawn_blocking(std::move(job));
  if (!written)
    co_return std::unexpected(
        LaneError::other(fmt::format("Failed to write {} file: {}", what, written.error().to_string())));
  co_return StorageStatus{};
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<LocalStorage>, LaneError>> LocalStorage::open(
    fs::path dir, EarlierCommands earlier) {
  auto storage = std::make_shared<LocalStorage>(dir);
  // Checks, directory creation and file reads block, so they run as one job. It copies dir because
  // the log lines below still need it. An unreadable file does not fail the job; load_file then
  // yields an empty set.
  auto job =
      [dir]() -> std::expected<std::pair<std::vector<StoredCommand>, std::vector<DeadLetter>>, std::string> {
    if (auto checked = qavo::fs::check_path_text(dir); !checked)
      return std::unexpected(checked.error().to_string());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::text_of(ec));
    return std::pair(load_file<StoredCommand>(dir / "commands.json"),
                     load_file<DeadLetter>(dir / "dead_letters.json"));
  };
  auto loaded = co_await rt::spawn_blocking(std::move(job));
  if (!loaded)
    co_return std::unexpected(
        LaneError::other(fmt::format("Failed to create storage directory: {}", loaded.error())));
  // Records are moved out of loaded->first only here, so with `drop` they are still in place to be
  // counted for the warning below.
  if (earlier == EarlierCommands::keep) {
    auto map = co_await storage->commands_.write();
    for (auto& c : loaded->first) map->insert_or_assign(c.id, std::move(c));  // a later record wins
  }
  {
    auto list = co_await storage->dead_letters_.write();
    *list = std::move(loaded->second);
  }
  if (earlier == EarlierCommands::drop && !loaded->first.empty()) {
    trace::warn("Lane storage {}: dropped {} commands left unfinished by an earlier run", dir.string(),
                loaded->first.size());
    // The command set is empty at this point, so this writes an empty list. A failure is only
    // logged: the storage is usable, and the old records would be dropped again at the next open.
    if (auto rewritten = co_await storage->persist_commands(); !rewritten)
      trace::warn("Lane storage {}: {}", dir.string(), rewritten.error().message());
  }
  co_return storage;
}

rt::Task<StorageStatus> LocalStorage::persist_commands() {
  // Held until the file is written: rewrites never overlap, and a change
  // made meanwhile waits and lands in the next one.
  auto map = co_await commands_.write();
  // The file holds a plain array of records, the shape load_file reads back; the map's keys are
  // not written since each record carries its id. The array is in id order.
  std::vector<StoredCommand> records;
  records.reserve(map->size());
  for (const auto& [id, c] : *map) records.push_back(c);
  co_return co_await rewrite(commands_path(), json::pretty(json::Ordered(records)), "commands");
}

rt::Task<StorageStatus> LocalStorage::persist_dead_letters() {
  // A write lock although the list is only read: under shared read locks two rewrites could run at
  // once and collide on the same temporary file.
  auto list = co_await dead_letters_.write();
  co_return co_await rewrite(dead_letters_path(), json::pretty(json::Ordered(*list)), "dead letters");
}

rt::Task<StorageStatus> LocalStorage::save_command(StoredCommand record) {
  {
    auto map = co_await commands_.write();
    // The key is copied out first because the record it comes from is moved in the same call.
    std::string id = record.id;
    map->insert_or_assign(std::move(id), std::move(record));
  }
  // Another change may slip in between the two locks; that is harmless, as the whole current set
  // is written. If writing fails, the caller gets the error but the change stays in memory and
  // goes out with the next successful rewrite.
  co_return co_await persist_commands();
}

rt::Task<std::expected<std::vector<StoredCommand>, LaneError>> LocalStorage::load_commands() {
  auto map = co_await commands_.read();
  std::vector<StoredCommand> out;
  // Copies come out in ascending id order, not in order of creation; a caller that needs the
  // latter must sort by created_at.
  for (const auto& [id, c] : *map) out.push_back(c);
  co_return out;
}

rt::Task<StorageStatus> LocalStorage::remove_command(std::string id) {
  {
    auto map = co_await commands_.write();
    // Erasing an unknown id does nothing and is no error, though the file is still rewritten.
    map->erase(id);
  }
  co_return co_await persist_commands();
}

rt::Task<StorageStatus> LocalStorage::save_dead_letter(StoredDeadLetter record) {
  {
    auto list = co_await dead_letters_.write();
    // Appended without a look for the same command_id, so repeated dead letters pile up, unlike
    // commands, which are replaced by id.
    list->push_back(std::move(record));
  }
  co_return co_await persist_dead_letters();
}

rt::Task<std::expected<std::vector<StoredDeadLetter>, LaneError>> LocalStorage::load_dead_letters() {
  auto list = co_await dead_letters_.read();
  // A copy, so the caller can use it after the read lock is gone.
  co_return std::vector<StoredDeadLetter>(*list);
}

rt::Task<StorageStatus> LocalStorage::clear_dead_letters() {
  {
    auto list = co_await dead_letters_.write();
    list->clear();
  }
  // Leaves a file with an empty list, where clear_all removes the files themselves.
  co_return co_await persist_dead_letters();
}

rt::Task<StorageStatus> LocalStorage::clear_all() {
  {
    // The two locks are taken one after the other and never together, so no lock order has to be
    // kept.
    auto map = co_await commands_.write();
    map->clear();
  }
  {
    auto list = co_await dead_letters_.write();
    list->clear();
  }
  auto job = [a = commands_path(), b = dead_letters_path()] {
    std::error_code ec;
    // A file that does not exist is not an error for fs::remove, so clearing a storage that has
    // never written anything works too.
    fs::remove(a, ec);
    fs::remove(b, ec);
  };
  co_await rt::spawn_blocking(std::move(job));
  co_return StorageStatus{};
}

}  // namespace qavo::lane
