#include "protocol/session_lane.hpp"

#include <algorithm>

namespace qavo::protocol {

SessionLane from_tool_name(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 8> kQueryTools = {
      "read", "glob", "ls", "grep", "list_files", "search", "web_fetch", "web_search"};
  return std::ranges::find(kQueryTools, tool_name) != kQueryTools.end() ? SessionLane::Query
                                                                        : SessionLane::Execute;
}

}  // namespace qavo::protocol
