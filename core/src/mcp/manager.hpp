#pragma once
// McpManager: the registry of tool servers shared by an agent or a session.
// It keeps every registered configuration by name, the live client of every
// connected server and the message of the last failure of a name; it
// connects servers (token, transport, handshake, tool listing), answers
// listings and status from the cached tool lists, and routes a call named
// "mcp__<server>__<tool>" to its server.
//
// It keeps the servers usable while they live: a server's announcement that
// its tools changed is followed by a new listing (before the answer of a
// call that came after it is handed back), a client-credentials token is
// renewed before it expires and once after the server refuses it (by a new
// connection: the calls in flight end on the old one, which is closed after
// them), and a
// server that ends on its own is reaped at once, its client dropped and its
// exit kept as its error. Listeners (the sessions' offers) hear of every
// change to a server's tools. No lock is held while a server is contacted.
#include <functional>
#include <map>
#include <memory>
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

  // Hears that the tools a server offers may have changed: it connected,
  // listed its tools again, went away or was removed. Called from the task
  // that made the change, outside the manager's lock; it must not wait.
  class ToolsListener {
   public:
    virtual ~ToolsListener() = default;
    // False once the listener has nothing left to keep current: it is dropped.
    virtual bool tools_changed(const std::string& server) = 0;
    // True once it has nothing left to keep current; such listeners are
    // dropped whenever one is added, so that they do not pile up.
    virtual bool done() const = 0;
  };

  McpManager();
  explicit McpManager(TransportFactory factory);
  // Stops the tasks that follow the servers; the clients close as they go.
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // Keeps (or replaces) the configuration under its name. A name holding
  // "__" is refused (its tools' names would route to another server), and
  // so is one holding a NUL. A connected server registered again as
  // disabled is disconnected; otherwise a running client keeps its old
  // settings until the next connect.
  rt::Task<Expected<void>> register_server(McpServerConfig config);
  // Starts the server and makes its client visible under its name; the last
  // failure of a name is kept for the status. A client it replaces is closed.
  rt::Task<Expected<void>> connect(std::string name);
  // Removes and closes the server's client; the configuration stays.
  rt::Task<Expected<void>> disconnect(std::string name);
  // Asks every connected server for its tools again.
  rt::Task<void> refresh_tools();

  std::vector<std::pair<std::string, McpTool>> get_all_tools() const;
  std::vector<McpServerConfig> all_configs() const;
  // A server whose connection failed (refused, reset) shows as not connected
  // with that failure until it answers again.
  std::map<std::string, McpServerStatus> get_status() const;
  // Why the server has no tools to offer (as its status's error says, or
  // how it stopped while its followers are being told); none when it is
  // not configured or nothing failed.
  std::optional<std::string> stop_reason(const std::string& name) const;
  // The cached tools of a connected server; none for any other name.
  std::vector<McpTool> get_server_tools(const std::string& name) const;
  rt::Task<Expected<CallToolResult>> call_tool(std::string full_name,
                                               std::optional<json::Value> arguments) const;

  // Marks a server as one for every follower of the shared servers (every
  // session of an agent), not only for those that follow it by name (the
  // session that brought it). The mark stays with the name.
  void share(const std::string& name);
  bool is_shared(const std::string& name) const;
  std::vector<std::string> shared_servers() const;

  // Adds a listener; it is held until it reports that it is done.
  void add_listener(std::shared_ptr<ToolsListener> listener);
  // The listeners held now.
  std::vector<std::shared_ptr<ToolsListener>> listeners() const;

  // "mcp__<server>__<tool>" split after the prefix at the first "__".
  static Expected<std::pair<std::string, std::string>> parse_tool_name(std::string_view full_name);

  struct Hub;

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace qavo::mcp
