#pragma once
// The name a tool-server tool is offered under: "mcp__<server>__<tool>".
// Every module that builds, reads or matches such a name does it here, so
// that the spelling and the split rule live in one place.
#include <optional>
#include <string>
#include <string_view>

namespace qavo {

inline constexpr std::string_view kToolServerPrefix = "mcp__";
// The separator between the server's name and the tool's.
inline constexpr std::string_view kToolServerSeparator = "__";
// What model providers accept in a tool name: [A-Za-z0-9_-], at most 64.
inline constexpr std::size_t kMaxOfferedToolNameBytes = 64;

struct ToolServerName {
  std::string_view server;
  std::string_view tool;
};

// "mcp__<server>__<tool>".
std::string tool_server_name(std::string_view server, std::string_view tool);
// "mcp__<server>__": the prefix of every tool of one server.
std::string tool_server_prefix(std::string_view server);
// True for a name that begins with "mcp__".
bool is_tool_server_name(std::string_view name);
// The server and tool of a tool-server name, split after the prefix at the
// first "__"; nullopt for another name. Views into `name`.
std::optional<ToolServerName> split_tool_server_name(std::string_view name);
// True when a model provider accepts `name` as a tool name.
bool is_offerable_tool_name(std::string_view name);

}  // namespace qavo
