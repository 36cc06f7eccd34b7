#include "mcp/manager.hpp"

#include "mcp/transport_factory.hpp"
#include "platform/trace/log.hpp"

namespace qavo::mcp {

McpManager::McpManager() : McpManager(make_transport) {}

McpManager::McpManager(TransportFactory factory) : factory_(std::move(factory)) {}

rt::Task<Expected<void>> McpManager::register_server(McpServerConfig config) {
  const std::string name = config.name;
  if (name.find("__") != std::string::npos)
    co_return std::unexpected(Error("MCP server name must not contain \"__\": " + name));
  const bool disabled = !config.enabled;
  bool connected = false;
  {
    std::lock_guard lock(mu_);
    configs_.insert_or_assign(name, std::move(config));
    connected = clients_.contains(name);
    trace::info("Registered MCP server: {}", name);
  }
  if (disabled && connected) co_return co_await disconnect(name);
  co_return Expected<void>{};
}

rt::Task<Expected<void>> McpManager::connect(std::string name) {
  auto result = co_await do_connect(name);
  {
    std::lock_guard lock(mu_);
    if (result)
      errors_.erase(name);
    else
      errors_.insert_or_assign(name, result.error().message());
  }
  co_return result;
}

rt::Task<Expected<void>> McpManager::do_connect(std::string name) {
  std::optional<McpServerConfig> config;
  {
    std::lock_guard lock(mu_);
    if (auto it = configs_.find(name); it != configs_.end()) config = it->second;
  }
  if (!config) co_return std::unexpected(Error("MCP server not found: " + name));
  if (!config->enabled) co_return std::unexpected(Error("MCP server is disabled: " + name));

  auto transport = co_await factory_(*config);
  if (!transport) co_return std::unexpected(std::move(transport).error());
  auto client = std::make_shared<McpClient>(name, std::move(*transport));
  Expected<std::size_t> listed = std::unexpected(Error("not listed"));
  if (auto init = co_await client->initialize(); !init) {
    listed = std::unexpected(std::move(init).error());
  } else if (auto tools = co_await client->list_tools(); !tools) {
    listed = std::unexpected(std::move(tools).error());
  } else {
    listed = tools->size();
  }
  if (!listed) {
    // A half-started server is stopped, not left running unseen.
    co_await client->close();
    co_return std::unexpected(std::move(listed).error());
  }
  trace::info("MCP server '{}' connected with {} tools", name, *listed);

  std::shared_ptr<McpClient> replaced;
  bool still_enabled = true;
  {
    std::lock_guard lock(mu_);
    // Disabled while connecting: the new client is not kept either.
    auto it = configs_.find(name);
    still_enabled = it != configs_.end() && it->second.enabled;
    if (still_enabled) {
      auto& slot = clients_[name];
      replaced = std::move(slot);
      slot = client;
    }
  }
  if (!still_enabled) {
    co_await client->close();
    co_return std::unexpected(Error("MCP server is disabled: " + name));
  }
  if (replaced) co_await replaced->close();
  co_return Expected<void>{};
}

rt::Task<Expected<void>> McpManager::disconnect(std::string name) {
  std::shared_ptr<McpClient> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) co_return Expected<void>{};
    client = std::move(it->second);
    clients_.erase(it);
  }
  co_await client->close();
  trace::info("MCP server '{}' disconnected", name);
  co_return Expected<void>{};
}

std::vector<std::pair<std::string, McpTool>> McpManager::get_all_tools() const {
  std::vector<std::pair<std::string, McpTool>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, client] : clients_)
    for (McpTool& tool : client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  return out;
}

std::vector<McpServerConfig> McpManager::all_configs() const {
  std::vector<McpServerConfig> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, config] : configs_) out.push_back(config);
  return out;
}

std::map<std::string, McpServerStatus> McpManager::get_status() const {
  std::map<std::string, McpServerStatus> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, config] : configs_) {
    McpServerStatus s{name, false, config.enabled, 0, std::nullopt};
    if (auto c = clients_.find(name); c != clients_.end()) {
      s.connected = c->second->is_connected();
      s.tool_count = c->second->get_cached_tools().size();
    }
    if (auto e = errors_.find(name); e != errors_.end()) s.error = e->second;
    out.emplace(name, std::move(s));
  }
  return out;
}

std::vector<McpTool> McpManager::get_server_tools(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? std::vector<McpTool>{} : it->second->get_cached_tools();
}

rt::Task<Expected<CallToolResult>> McpManager::call_tool(std::string full_name,
                                                         std::optional<json::Value> arguments) const {
  auto parts = parse_tool_name(full_name);
  if (!parts) co_return std::unexpected(std::move(parts).error());
  std::shared_ptr<McpClient> client;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(parts->first); it != clients_.end()) client = it->second;
  }
  if (!client) co_return std::unexpected(Error("MCP server not connected: " + parts->first));
  co_return co_await client->call_tool(std::move(parts->second), std::move(arguments));
}

Expected<std::pair<std::string, std::string>> McpManager::parse_tool_name(std::string_view full_name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!full_name.starts_with(kPrefix))
    return std::unexpected(Error("Invalid MCP tool name format: " + std::string(full_name)));
  const std::string_view rest = full_name.substr(kPrefix.size());
  const auto split = rest.find("__");
  if (split == std::string_view::npos)
    return std::unexpected(Error("Invalid MCP tool name: " + std::string(full_name)));
  return std::pair{std::string(rest.substr(0, split)), std::string(rest.substr(split + 2))};
}

}  // namespace qavo::mcp
