#include "tools/file_history.hpp"

#include <algorithm>

#include "platform/json/args.hpp"
#include "protocol/tool_facts.hpp"

namespace qavo::tools {

FileHistory::FileHistory(std::size_t max_snapshots) : max_snapshots_(max_snapshots) {}

std::uint64_t FileHistory::save_snapshot(std::string path, std::string content, std::string tool_name) {
  auto state = write_or_recover(snapshots_);
  auto& list = state->by_path[path];
  const auto version = static_cast<std::uint64_t>(list.size());
  list.push_back(Held{FileSnapshot{std::move(path), std::move(content), std::move(tool_name), version,
                                   std::chrono::system_clock::now()},
                      state->next_seq++});
  ++state->total;

  // Evict the oldest snapshots over all paths, one at a time. Eviction goes
  // by save order, not by version: after an earlier eviction a path can hold
  // two snapshots with the same version, and only the one evicted may go.
  while (state->total > max_snapshots_) {
    auto oldest = state->by_path.end();
    for (auto it = state->by_path.begin(); it != state->by_path.end(); ++it)
      if (oldest == state->by_path.end() || it->second.front().seq < oldest->second.front().seq) oldest = it;
    auto& victims = oldest->second;
    victims.erase(victims.begin());  // each list is in save order, so its oldest is in front
    if (victims.empty()) state->by_path.erase(oldest);
    --state->total;
  }
  return version;
}

std::vector<VersionSummary> FileHistory::list_versions(std::string_view path) const {
  auto state = read_or_recover(snapshots_);
  std::vector<VersionSummary> out;
  auto it = state->by_path.find(std::string(path));
  if (it == state->by_path.end()) return out;
  out.reserve(it->second.size());
  for (const auto& held : it->second) {
    const auto& s = held.snapshot;
    out.push_back(VersionSummary{s.path, s.tool_name, s.version, s.content.size(), s.timestamp});
  }
  return out;
}

std::optional<std::string> extract_file_path(std::string_view tool_name, const json::Value& args) {
  const auto facts = protocol::tool_facts(tool_name);
  if (!facts.changes_files) return std::nullopt;
  return json::get_string(args, *facts.path_argument);
}

}  // namespace qavo::tools
