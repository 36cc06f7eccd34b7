#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "guarded_dirs.hpp"
#include "store/session_store.hpp"

namespace qavo::store {

// One pretty-printed JSON file per session, <dir>/<file id>.json, mode 0600,
// replaced atomically (a temporary file beside it, flushed, renamed), so a
// crash leaves the old or the new file, never a part. No cache and no lock:
// every operation goes to the file system, on the blocking pool, and several
// stores and processes may share a directory (the last rename wins).
class FileSessionStore final : public SessionStore {
 public:
  // Creates `dir` with its missing parents (new ones 0700); fails with
  // "Failed to create session directory: {dir}". Removes the temporary
  // files that killed saves left in it (platform/fs/save_temp.hpp).
  static rt::Task<Expected<std::shared_ptr<FileSessionStore>>> create(std::filesystem::path dir);
  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // The file id of a session: the id itself when it holds no "/", "\" or
  // "..". Any other id is made safe (fs::sanitize_file_id) and given ".."
  // and a hash of the id, which no safe id's name can contain, so two ids
  // never share a file ("a/b" and "a_b").
  // An id holding a NUL has no file: save, load and remove refuse it
  // ("Session id must not contain a NUL character: ..."), exists is false.
  static std::string file_id(std::string_view id);
  std::filesystem::path session_path(std::string_view id) const;

  rt::Task<Expected<void>> save(SessionData data) const override;
  // The record as stored, or none when nothing is at the session's path.
  rt::Task<Expected<std::optional<SessionData>>> load(std::string id) const override;
  rt::Task<Expected<void>> remove(std::string id) const override;
  // The ids of the "*.json" entries: a safe name is its own id, the id of
  // a made-safe name is read from its file (one that cannot be read is
  // skipped with a warning).
  rt::Task<Expected<std::vector<std::string>>> list() const override;
  rt::Task<bool> exists(std::string id) const override;
  // Writes and removes <dir>/.health_check; "Store directory not writable: {dir}".
  rt::Task<Expected<void>> health_check() const override;
  // Renames the session's file to <file>.<nanoseconds>.unreadable beside it,
  // which list() does not take for a session; "Failed to set aside session
  // file: {path}".
  rt::Task<Expected<std::optional<std::string>>> set_aside(std::string id) const override;
  std::string_view backend_name() const override { return "file"; }

 private:
  std::filesystem::path dir_;                  // as the creator gave it
  GuardedDir guarded_{dir_, "session store"};  // the file tools leave its files alone
};

}  // namespace qavo::store
