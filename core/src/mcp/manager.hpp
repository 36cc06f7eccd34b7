#pragma once
// McpManager: the registry of tool servers shared by an agent or a session.
// It keeps every registered configuration by name, the live client of every
// connected server and the message of the last failed connect of a name;
// it connects servers (transport, handshake, first tool listing), answers
// listings and status from the tool lists cached at connect, and routes a
// call named "mcp__<server>__<tool>" to its server. No lock is held while a
// server is contacted.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/config.hpp"

namespace qavo::mcp {

struct McpServerStatus {
  std::string name;
  bool connected = false;
  bool enabled = true;
  std::size_t tool_count = 0;
  std::optional<std::string> error;
};

class McpManager {
 public:
  // Starts the transport a configuration names.
  using TransportFactory = std::function<rt::Task<Expected<std::shared_ptr<McpTransport>>>(McpServerConfig)>;

  McpManager();
  explicit McpManager(TransportFactory factory);

  // Keeps (or replaces) the configuration under its name. A name holding
  // "__" is refused: its tools' names would route to another server. A
  // connected server registered again as disabled is disconnected; otherwise
  // a running client keeps its old settings until the next connect.
  rt::Task<Expected<void>> register_server(McpServerConfig config);
  // Starts the server and makes its client visible under its name; the last
  // failure of a name is kept for the status. A client it replaces is closed.
  rt::Task<Expected<void>> connect(std::string name);
  // Removes and closes the server's client; the configuration stays.
  rt::Task<Expected<void>> disconnect(std::string name);

  std::vector<std::pair<std::string, McpTool>> get_all_tools() const;
  std::vector<McpServerConfig> all_configs() const;
  std::map<std::string, McpServerStatus> get_status() const;
  std::vector<McpTool> get_server_tools(const std::string& name) const;
  rt::Task<Expected<CallToolResult>> call_tool(std::string full_name,
                                               std::optional<json::Value> arguments) const;

  // "mcp__<server>__<tool>" split after the prefix at the first "__".
  static Expected<std::pair<std::string, std::string>> parse_tool_name(std::string_view full_name);

 private:
  rt::Task<Expected<void>> do_connect(std::string name);

  TransportFactory factory_;
  mutable std::mutex mu_;  // guards the maps, held for map operations only
  std::map<std::string, std::shared_ptr<McpClient>> clients_;
  std::map<std::string, McpServerConfig> configs_;
  std::map<std::string, std::string> errors_;
};

}  // namespace qavo::mcp
