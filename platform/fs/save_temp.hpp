#pragma once
// The temporary files of the file stores' saves: <target>.<nanoseconds>.<pid>.tmp
// beside the target. A process killed during a save leaves its file behind;
// opening a store removes such files, and only those that no save can still
// finish: this process's own ones that no save in progress holds, and those
// of processes that no longer exist. A live process's file may be its save
// in progress and stays.
#include <cstdint>
#include <filesystem>

namespace qavo::fs {

// Nanoseconds since the epoch, never the same twice in this process: names
// made from it (a save's temporary file, a record set aside) never collide.
std::uint64_t unique_nanos();

// The temporary file of one save, known to this process as in progress
// from construction to destruction; construct it before the file is
// created. Destruction removes what a failed save left under the name.
class SaveTemp {
 public:
  explicit SaveTemp(const std::filesystem::path& target);
  ~SaveTemp();
  SaveTemp(const SaveTemp&) = delete;
  SaveTemp& operator=(const SaveTemp&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the stale temporary files of `dir` (regular files named by the
// pattern above, ".json" before the two numbers); returns how many.
// Blocking; failures to read the directory or remove a file are skipped.
std::size_t remove_stale_temps(const std::filesystem::path& dir);

}  // namespace qavo::fs
