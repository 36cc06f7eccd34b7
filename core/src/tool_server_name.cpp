/*
 * Builds, recognises and splits the prefixed names of tool-server tools, and checks names against
 * the limits for offering them. Building does not check the result, so length and characters are
 * tested separately.
 */
#include "tool_server_name.hpp"

#include <algorithm>

namespace qavo {

std::string tool_server_name(std::string_view server, std::string_view tool) {
  std::string out;
  out.reserve(kToolServerPrefix.size() + server.size() + kToolServerSeparator.size() + tool.size());
  out.append(kToolServerPrefix).append(server).append(kToolServerSeparator).append(tool);
  return out;
}

// The empty tool leaves the separator at the end, so the prefix for "a" does not match tools of a
// server "ab".
std::string tool_server_prefix(std::string_view server) { return tool_server_name(server, {}); }

bool is_tool_server_name(std::string_view name) { return name.starts_with(kToolServerPrefix); }

std::optional<ToolServerName> split_tool_server_name(std::string_view name) {
  if (!is_tool_server_name(name)) return std::nullopt;
  const std::string_view rest = name.substr(kToolServerPrefix.size());
  // The first separator decides: "mcp__a__b__c" gives server "a" and tool "b__c".
  const auto split = rest.find(kToolServerSeparator);
  if (split == std::string_view::npos) return std::nullopt;
  return ToolServerName{rest.substr(0, split), rest.substr(split + kToolServerSeparator.size())};
}

bool is_offerable_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxOfferedToolNameBytes) return false;
  // Explicit ASCII ranges keep the test independent of the locale.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace qavo
