/*
 * Stores each session as one JSON file under a name derived from its id. Methods work out the
 * path, then hand the file work to the blocking pool as a lambda and await its result. A save
 * turns the record into text before any file is touched, then writes it through a temporary file.
 * Listing mostly goes by file names and opens only those whose id cannot be read off the name.
 * System errors come back wrapped in a line that tells which operation failed.
 */
#include "store/file_session_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/base/c_text.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/save_temp.hpp"
#include "platform/ids/sha256.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"

namespace qavo::store {
namespace {

namespace stdfs = std::filesystem;

Error wrapped(const IoError& cause, std::string outer) {
  return Error::from(cause).context(std::move(outer));
}

// An id with a NUL would name a shorter one's file once its path meets the
// system, so that two sessions would share it.
Expected<void> check_id(std::string_view id) {
  if (has_nul(id)) return std::unexpected(Error(nul_refusal("Session id", id)));
  return {};
}

Expected<void> write_record(const std::string& id, const std::string& text, const stdfs::path& target) {
  const fs::SaveTemp save_temp(target);
  const stdfs::path& temp = save_temp.path();
  auto written = fs::write_file_atomic(target, temp, text);
  if (!written) {
    using Step = fs::AtomicWriteError::Step;
    const IoError& cause = written.error().error;
    // Each step has to return from here, since leaving the switch leads to the success log below.
    // A failed create names the temporary path, the other steps the session.
    switch (written.error().step) {
      case Step::create:
        return std::unexpected(wrapped(cause, fmt::format("Failed to create temp file: {}", temp.string())));
      case Step::write:
        return std::unexpected(wrapped(cause, fmt::format("Failed to write session data: {}", id)));
      case Step::sync:
        return std::unexpected(wrapped(cause, fmt::format("Failed to sync session file: {}", id)));
      case Step::rename:
        return std::unexpected(wrapped(cause, fmt::format("Failed to rename session file: {}", id)));
    }
  }
  trace::debug("Saved session {} to {}", id, target.string());
  return {};
}

// Tells three outcomes apart: a record, an empty optional when there is no file, and an error when
// a file is there but cannot be read or parsed.
Expected<std::optional<SessionData>> read_record(const std::string& id, const stdfs::path& path) {
  auto text = fs::read_file_if_exists(path);
  const auto read_failed = [&path] { return fmt::format("Failed to read session file: {}", path.string()); };
  if (!text) return std::unexpected(wrapped(text.error(), read_failed()));
  if (!*text) return std::nullopt;
  auto record = json::from_text<SessionData>(**text);
  // A text that parses is valid UTF-8 (the parser refuses any other byte
  // outside strings, and checks the strings), so only a failed reading needs
  // the check, whose fault is the one reported.
  if (!record) {
    if (auto bad = text::check_utf8(**text))
      return std::unexpected(
          Error("stream did not contain valid UTF-8: " + bad->to_string()).context(read_failed()));
    return std::unexpected(Error(record.error().to_string())
                               .context(fmt::format("Failed to parse session file: {}", path.string())));
  }
  trace::debug("Loaded session {} from {}", id, path.string());
  return std::move(*record);
}

// Only the id of a stored record, for listing names that were made safe.
struct StoredId {
  std::string id;
};
json::Status read_json(json::In in, StoredId& s) {
  return json::RecordReader(in, "struct SessionData").required("id", s.id).read();
}

// Every failure gives nothing, including a file that vanished after it was listed. The caller logs
// the skip.
std::optional<std::string> stored_id(const stdfs::path& path) {
  auto text = fs::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  auto stored = json::from_text<StoredId>(**text);
  if (!stored) return std::nullopt;
  return std::move(stored->id);
}

// The stem of a "*.json" entry: the extension is what follows the last ".",
// unless that "." begins the name (".json" has none).
std::optional<std::string> json_stem(const std::string& name) {
  // "a.b.json" gives "a.b". "s.json.17.unreadable" gives nothing, since only what follows the last
  // dot counts, and that keeps files set aside out of the listing.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0)
    return std::nullopt;
  return name.substr(0, dot);
}

Expected<std::vector<std::string>> list_ids(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(wrapped(IoError::from_error_code(ec),
                                   fmt::format("Failed to read session directory: {}", dir.string())));
  std::vector<std::string> ids;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error::from(IoError::from_error_code(ec)));
    const stdfs::path& path = it->path();
    auto stem = json_stem(path.filename().native());
    if (!stem || !text::is_valid_utf8(*stem)) continue;
    // A name that file_id leaves alone is the session's id. The name made for "a/b" holds "..", so
    // file_id changes it again, and the id has to come from the record inside.
    if (FileSessionStore::file_id(*stem) == *stem) {
      ids.push_back(std::move(*stem));
      continue;
    }
    if (auto id = stored_id(path)) {
      ids.push_back(std::move(*id));
    } else {
      trace::warn("Skipping unreadable session file {}", path.string());
    }
  }
  // An increment that fails leaves the iterator at its end, so its error shows up here, after the
  // loop. Without this check a listing cut short would pass for a full one.
  if (ec) return std::unexpected(Error::from(IoError::from_error_code(ec)));
  return ids;
}

}  // namespace

rt::Task<Expected<std::shared_ptr<FileSessionStore>>> FileSessionStore::create(stdfs::path dir) {
  auto work = [dir = std::move(dir)]() -> Expected<std::shared_ptr<FileSessionStore>> {
    if (auto made = fs::create_private_directories(dir); !made)
      return std::unexpected(
          wrapped(made.error(), fmt::format("Failed to create session directory: {}", dir.string())));
    // Comes after the directory is sure to exist and before the new store is handed out to save
    // anything.
    fs::remove_stale_temps(dir);
    return std::make_shared<FileSessionStore>(dir);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

// The hash is taken of the id as given, not of its safe form, so ids that sanitize to the same
// text still get different names. An id spelled like a made name, such as "a_b..0123456789abcdef",
// holds ".." itself and so gets a further hash instead of that file.
std::string FileSessionStore::file_id(std::string_view id) {
  std::string safe = fs::sanitize_file_id(id);
  if (safe == id) return safe;
  // ".." never survives sanitizing, so these names are apart from every safe one.
  return safe + ".." + ids::sha256_hex(id).substr(0, 16);
}

stdfs::path FileSessionStore::session_path(std::string_view id) const {
  // Joining an absolute path would replace dir_ altogether. The file id holds no "/", so the
  // result is always an entry directly in dir_.
  return dir_ / (file_id(id) + ".json");
}

rt::Task<Expected<void>> FileSessionStore::save(SessionData data) const {
  if (auto checked = check_id(data.id); !checked) co_return checked;
  // Worked out before the lambda takes the data, as the id is moved away with it.
  stdfs::path target = session_path(data.id);
  auto work = [data = std::move(data), target = std::move(target)]() mutable -> Expected<void> {
    std::string text;
    // An exception from the serializer becomes an ordinary error here. No file has been opened
    // yet, so the session's earlier file stays as it was.
    try {
      text = pretty_text(data);
    } catch (const std::exception& e) {
      return std::unexpected(
          Error(e.what()).context(fmt::format("Failed to serialize session: {}", data.id)));
    }
    return write_record(data.id, text, target);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<std::optional<SessionData>>> FileSessionStore::load(std::string id) const {
  if (auto checked = check_id(id); !checked) co_return std::unexpected(std::move(checked.error()));
  // The work calls session_path through this, so the store must stay alive until the task has
  // finished.
  auto work = [id = std::move(id), this] { return read_record(id, session_path(id)); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<void>> FileSessionStore::remove(std::string id) const {
  if (auto checked = check_id(id); !checked) co_return checked;
  stdfs::path path = session_path(id);
  auto work = [id = std::move(id), path = std::move(path)]() -> Expected<void> {
    std::error_code ec;
    // Removing a session that has no file succeeds, so a repeated remove does no harm.
    if (!stdfs::exists(path, ec)) return {};
    // False without an error code means that the file went away after the check above, perhaps by
    // another process. That is the wanted end state, so only a real error is reported.
    if (!stdfs::remove(path, ec) && ec)
      return std::unexpected(wrapped(IoError::from_error_code(ec),
                                     fmt::format("Failed to delete session file: {}", path.string())));
    trace::debug("Deleted session {} from {}", id, path.string());
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<std::vector<std::string>>> FileSessionStore::list() const {
  auto work = [dir = dir_] { return list_ids(dir); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<bool> FileSessionStore::exists(std::string id) const {
  if (has_nul(id)) co_return false;  // never stored: save refuses such an id
  auto work = [path = session_path(id)] {
    std::error_code ec;
    // This overload returns false when the check itself fails, so the answer does not tell an
    // absent file from one that could not be examined.
    return stdfs::exists(path, ec);
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

// Gives the new path, or nothing when the session has no file. Afterwards the session's own path
// is free, so a load finds no record and a save starts a new file.
rt::Task<Expected<std::optional<std::string>>> FileSessionStore::set_aside(std::string id) const {
  auto work = [path = session_path(id)]() -> Expected<std::optional<std::string>> {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return std::nullopt;
    stdfs::path aside = path;
    // += adds to the file name itself, where /= would name an entry below it. The unique number
    // matters because a rename replaces an existing target, which could be a file set aside
    // earlier.
    aside += fmt::format(".{}.unreadable", fs::unique_nanos());
    stdfs::rename(path, aside, ec);
    if (ec)
      return std::unexpected(wrapped(IoError::from_error_code(ec),
                                     fmt::format("Failed to set aside session file: {}", path.string())));
    return aside.string();
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::Task<Expected<void>> FileSessionStore::health_check() const {
  auto work = [dir = dir_]() -> Expected<void> {
    const stdfs::path probe = dir / ".health_check";
    // O_TRUNC without O_EXCL accepts a probe left behind by an earlier check that was cut off.
    fs::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The system error is picked up right after the failed open, before another call can change
    // errno.
    auto written = fd ? fs::write_all(fd.get(), "ok") : std::unexpected(IoError::last_os_error());
    std::error_code ignored;
    // The probe is removed whether or not the write worked, so a failed check does not leave it
    // behind. An error in removing it does not change the verdict, which rests on the open and the
    // write.
    if (fd) stdfs::remove(probe, ignored);
    if (!written)
      return std::unexpected(
          wrapped(written.error(), fmt::format("Store directory not writable: {}", dir.string())));
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(work));
}

}  // namespace qavo::store
