#pragma once
// The live tool servers of a session, or of an agent: add, remove and
// status. The manager is the agent's shared one (connecting or removing a
// server there affects every session of the agent); a server added here is
// shared, so that every session following the shared servers offers its
// tools from its next model call, the adding one included. Each session's
// offer follows its servers as they connect, change or go.
//
// The operations are coroutines on `this`: the caller keeps the session
// alive until the returned task has completed.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "error.hpp"
#include "mcp/manager.hpp"

namespace qavo::tools {
class ToolRegistry;
}

namespace qavo::api {

class SessionToolServers {
 public:
  // A null `manager` is replaced by an empty one of the session's own;
  // `registry` is where the session's tools are offered (null: the agent's,
  // which offers none itself).
  SessionToolServers(std::string session_id, std::shared_ptr<mcp::McpManager> manager,
                     std::shared_ptr<tools::ToolRegistry> registry);
  SessionToolServers(const SessionToolServers&) = delete;
  SessionToolServers& operator=(const SessionToolServers&) = delete;

  // Never null.
  const std::shared_ptr<mcp::McpManager>& manager() const { return manager_; }

  // Registers the configuration in the manager (replacing one of its
  // name), shares and connects it, and offers its tools in this session as
  // "mcp__<server>__<tool>", kept as the server's list changes; the result
  // is their number. A refused name, or a failed connect, is a Tool error
  // naming the server; a failed connect keeps its configuration and error
  // for the status.
  rt::Task<Result<std::size_t>> add(mcp::McpServerConfig config) const;
  // Withdraws this session's "mcp__<name>__" tools, then disconnects the
  // server in the manager, which withdraws them from every other session;
  // its configuration stays listed. An unknown name succeeds.
  rt::Task<Result<void>> remove(std::string name) const;
  // Every configuration the manager knows, connected or not.
  rt::Task<std::map<std::string, mcp::McpServerStatus>> status() const;

 private:
  const std::string session_id_;  // named in the log lines; empty for the agent's
  const std::shared_ptr<mcp::McpManager> manager_;
  const std::shared_ptr<tools::ToolRegistry> registry_;
};

}  // namespace qavo::api
