#pragma once
// FileHistory: in memory, the text files had just before a tool changed
// them, grouped by the path text the call gave, numbered per path and
// bounded in number over all paths (the oldest go first). Any thread may
// save or list; nothing touches the disk.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lock.hpp"
#include "platform/json/value.hpp"

namespace qavo::tools {

// The limit of every history the system makes.
inline constexpr std::size_t kMaxFileSnapshots = 500;

struct FileSnapshot {
  std::string path;                                 // as the tool call gave it, not resolved
  std::string content;                              // the whole text before the change; empty for a new file
  std::string tool_name;                            // write, edit or patch
  std::uint64_t version = 0;                        // snapshots the path held just before this one
  std::chrono::system_clock::time_point timestamp;  // UTC, nanoseconds
};

struct VersionSummary {
  std::string path;
  std::string tool_name;
  std::uint64_t version = 0;
  std::uint64_t size = 0;  // content length in bytes
  std::chrono::system_clock::time_point timestamp;
};

class FileHistory {
 public:
  explicit FileHistory(std::size_t max_snapshots);

  // Adds one snapshot and gives its version; evicts the oldest snapshots
  // (over all paths) beyond the limit.
  std::uint64_t save_snapshot(std::string path, std::string content, std::string tool_name);
  // The path's snapshots, oldest first; empty when there is none.
  std::vector<VersionSummary> list_versions(std::string_view path) const;

 private:
  struct Held {
    FileSnapshot snapshot;
    std::uint64_t seq = 0;  // save order over all paths; eviction goes by it
  };
  struct State {
    std::unordered_map<std::string, std::vector<Held>> by_path;
    std::size_t total = 0;
    std::uint64_t next_seq = 0;
  };

  RwLock<State> snapshots_;
  std::size_t max_snapshots_;
};

// For the tools that change files (exactly write, edit and patch): the
// string argument `file_path`; none otherwise (other tools, missing or
// non-string argument, non-object args).
std::optional<std::string> extract_file_path(std::string_view tool_name, const json::Value& args);

}  // namespace qavo::tools
