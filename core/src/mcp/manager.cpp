#include "mcp/manager.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "mcp/oauth.hpp"
#include "mcp/transport_factory.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/log.hpp"
#include "tool_server_name.hpp"

namespace qavo::mcp {

// What the manager and the tasks that follow its servers share; those tasks
// hold it weakly, so a dropped manager ends them.
struct McpManager::Hub : std::enable_shared_from_this<Hub> {
  struct Live {
    std::shared_ptr<McpClient> client;
    rt::JoinHandle<void> follower;  // reads the server's notifications
    // A client-credentials token: renewed from this moment on, and once
    // after the server refuses it.
    bool renewable = false;
    std::optional<rt::Clock::time_point> renew_at;
  };
  // Where a call goes.
  struct Route {
    std::shared_ptr<McpClient> client;
    bool renewable = false;
    bool renew_due = false;
  };

  explicit Hub(TransportFactory f) : factory(std::move(f)) {}

  TransportFactory factory;
  mutable std::mutex mu;  // guards the members below, held for map operations only
  std::map<std::string, Live> clients;
  std::map<std::string, McpServerConfig> configs;
  std::map<std::string, std::string> errors;
  // How a server stopped, held back from the status until every follower
  // has withdrawn its tools: a status that says it stopped never sits
  // beside a session that still offers them.
  std::map<std::string, std::string> stopping;
  std::set<std::string, std::less<>> shared;
  std::vector<std::shared_ptr<ToolsListener>> listeners;
  std::map<std::string, std::shared_ptr<rt::Mutex<>>> renewals;  // one renewal of a server at a time
  // Clients a renewal replaced, each closed once its calls in flight end.
  std::vector<rt::JoinHandle<void>> retiring;

  std::shared_ptr<McpClient> current(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = clients.find(name);
    return it == clients.end() ? nullptr : it->second.client;
  }

  // How the server last failed or stopped, if it did; under `mu`. A stop
  // is in `stopping` until its followers are told, then in `errors`.
  const std::string* failure(const std::string& name) const {
    if (auto s = stopping.find(name); s != stopping.end()) return &s->second;
    if (auto e = errors.find(name); e != errors.end()) return &e->second;
    return nullptr;
  }

  Route route(const std::string& name) const {
    std::lock_guard lock(mu);
    auto it = clients.find(name);
    if (it == clients.end()) return {};
    const Live& live = it->second;
    return {live.client, live.renewable, live.renew_at && rt::Clock::now() >= *live.renew_at};
  }

  // Every listener hears of the server; those that are done are dropped.
  void tell(const std::string& server) {
    std::vector<std::shared_ptr<ToolsListener>> all;
    {
      std::lock_guard lock(mu);
      all = listeners;
    }
    std::vector<ToolsListener*> done;
    for (const auto& l : all)
      if (!l->tools_changed(server)) done.push_back(l.get());
    if (done.empty()) return;
    std::lock_guard lock(mu);
    std::erase_if(listeners, [&](const auto& l) { return std::ranges::find(done, l.get()) != done.end(); });
  }

  // `renewing`: the client replaced is retired (see McpClient::retire), not
  // closed at once, so that the calls it carries end on it.
  rt::Task<Expected<void>> connect(std::string name, bool renewing = false);
  rt::Task<Expected<void>> start(std::string name, bool renewing);
  rt::Task<Expected<std::shared_ptr<McpClient>>> renew(std::string name, std::shared_ptr<McpClient> old);
  rt::Task<void> lost(std::string name, std::shared_ptr<McpClient> client);
  // A listing after the server's announcement, then the listeners.
  rt::Task<void> settle(std::string name, std::shared_ptr<McpClient> client) {
    // Named first: g++ 12 destroys a temporary made inside a co_await
    // expression twice.
    std::function<void()> listed = [self = shared_from_this(), name] { self->tell(name); };
    auto settling = client->settle_tools(std::move(listed));
    (void)co_await std::move(settling);
  }
};

namespace {

// Far beyond any token's life; keeps the clock arithmetic in range.
constexpr std::uint64_t kMaxTokenLifeSecs = 100'000'000;

// A token is renewed when nine tenths of its life have passed, so that a
// call never goes out with one about to expire.
rt::Clock::duration renewal_delay(std::uint64_t expires_in_secs) {
  const std::uint64_t ms = std::min(expires_in_secs, kMaxTokenLifeSecs) * 900;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// The server refused the credential: the transports give the status in
// their error text.
bool is_unauthorized(const Error& e) { return e.to_string().find("HTTP 401") != std::string::npos; }

// Holds the client while it waits to be closed: its last call lets go of it.
rt::Task<void> retire(std::shared_ptr<McpClient> client) { co_await client->retire(); }

// Reads the server's notifications: an announcement of new tools is
// followed by a listing; the end of the stream with the transport gone
// means the server went away.
rt::Task<void> follow_server(std::weak_ptr<McpManager::Hub> weak, std::string name,
                             std::shared_ptr<McpClient> client, rt::Receiver<McpNotification> notes) {
  std::uint64_t announcements = 0;
  while (auto note = co_await notes.recv()) {
    if (!std::holds_alternative<McpNotification::ToolsListChanged>(note->kind)) continue;
    client->announce_tools_changed(++announcements);
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await hub->settle(name, client);
  }
  // A transport still connected has only stopped listening (a server
  // without an event stream).
  if (client->is_connected()) co_return;
  if (auto hub = weak.lock()) co_await hub->lost(name, client);
}

}  // namespace

rt::Task<Expected<void>> McpManager::Hub::connect(std::string name, bool renewing) {
  auto result = co_await start(name, renewing);
  {
    std::lock_guard lock(mu);
    stopping.erase(name);
    if (result)
      errors.erase(name);
    else
      errors.insert_or_assign(name, result.error().message());
  }
  if (result) tell(name);
  co_return result;
}

rt::Task<Expected<void>> McpManager::Hub::start(std::string name, bool renewing) {
  std::optional<McpServerConfig> config;
  {
    std::lock_guard lock(mu);
    if (auto it = configs.find(name); it != configs.end()) config = it->second;
  }
  if (!config) co_return std::unexpected(Error("MCP server not found: " + name));
  if (!config->enabled) co_return std::unexpected(Error("MCP server is disabled: " + name));

  // A client-credentials token is fetched here rather than by the transport,
  // so that its life is known and it can be renewed.
  Live live;
  if (config->oauth && !config->oauth->access_token &&
      !std::holds_alternative<StdioTransport>(config->transport)) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(connect_limit(*config)).count();
    auto token = co_await exchange_client_credentials(*config->oauth, static_cast<std::uint64_t>(secs));
    if (!token) co_return std::unexpected(std::move(token).error());
    config->oauth->access_token = std::move(token->access_token);
    live.renewable = true;
    if (token->expires_in) live.renew_at = rt::Clock::now() + renewal_delay(*token->expires_in);
  }

  auto transport = co_await factory(*config);
  if (!transport) co_return std::unexpected(std::move(transport).error());
  auto client = std::make_shared<McpClient>(name, std::move(*transport));
  // Counted in the transport's reading task, before what the server sends
  // after the announcement is handed on.
  client->transport()->set_notification_tap([weak = std::weak_ptr<const McpClient>(client),
                                             seen = std::uint64_t{0}](const McpNotification& n) mutable {
    if (!std::holds_alternative<McpNotification::ToolsListChanged>(n.kind)) return;
    if (auto c = weak.lock()) c->announce_tools_changed(++seen);
  });
  Expected<std::size_t> listed = std::unexpected(Error("not listed"));
  // The handshake waits for the server's start too: it has the connect
  // limit, which the status names when it passes.
  const std::chrono::milliseconds connecting = connect_limit(*config);
  if (auto init = co_await client->initialize(connecting); !init) {
    if (is_timed_out(init.error()))
      listed = std::unexpected(Error(
          fmt::format("MCP server '{}' did not finish connecting within {}", name, limit_text(connecting))));
    else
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

  live.client = client;
  live.follower =
      rt::spawn(follow_server(weak_from_this(), name, client, client->transport()->notifications()));
  std::optional<Live> replaced;
  bool still_enabled = true;
  {
    std::lock_guard lock(mu);
    // Disabled while connecting: the new client is not kept either.
    auto it = configs.find(name);
    still_enabled = it != configs.end() && it->second.enabled;
    if (still_enabled) {
      if (auto old = clients.find(name); old != clients.end()) replaced.emplace(std::move(old->second));
      clients.insert_or_assign(name, std::move(live));
    }
  }
  if (!still_enabled) {
    live.follower.abort();
    co_await client->close();
    co_return std::unexpected(Error("MCP server is disabled: " + name));
  }
  if (replaced) {
    replaced->follower.abort();
    if (!renewing) {
      co_await replaced->client->close();
    } else {
      // Its calls were accepted with the old token: they finish on their
      // connection, and only then is it closed.
      rt::JoinHandle<void> retired = rt::spawn(retire(replaced->client));
      std::lock_guard lock(mu);
      std::erase_if(retiring, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
      retiring.push_back(std::move(retired));
    }
  }
  co_return Expected<void>{};
}

rt::Task<Expected<std::shared_ptr<McpClient>>> McpManager::Hub::renew(std::string name,
                                                                      std::shared_ptr<McpClient> old) {
  std::shared_ptr<rt::Mutex<>> one;
  {
    std::lock_guard lock(mu);
    auto& slot = renewals[name];
    if (!slot) slot = std::make_shared<rt::Mutex<>>();
    one = slot;
  }
  auto guard = co_await one->lock();
  // Another call renewed it while this one waited.
  if (auto now = current(name); now && now != old) co_return now;
  trace::info("Renewing the OAuth token of MCP server '{}'", name);
  auto connected = co_await connect(name, /*renewing=*/true);
  if (!connected)
    co_return std::unexpected(
        std::move(connected).error().context("Failed to renew the OAuth token of MCP server " + name));
  auto now = current(name);
  if (!now) co_return std::unexpected(Error("MCP server not connected: " + name));
  co_return now;
}

rt::Task<void> McpManager::Hub::lost(std::string name, std::shared_ptr<McpClient> client) {
  // Reaps a child at once; its status says how it ended.
  co_await client->close();
  const std::string why = client->transport()->end_reason().value_or("its connection ended");
  const std::string error = fmt::format("MCP server '{}' stopped: {}", name, why);
  std::optional<Live> gone;
  {
    std::lock_guard lock(mu);
    auto it = clients.find(name);
    if (it == clients.end() || it->second.client != client) co_return;  // replaced or removed already
    gone.emplace(std::move(it->second));
    clients.erase(it);
    errors.erase(name);
    stopping.insert_or_assign(name, error);
  }
  trace::warn("{}", error);
  // This task is the follower: its handle is let go, not aborted.
  gone.reset();
  tell(name);
  std::lock_guard lock(mu);
  // A connect meanwhile has written its own outcome.
  if (auto it = stopping.find(name); it != stopping.end() && it->second == error) {
    if (!clients.contains(name)) errors.insert_or_assign(name, std::move(it->second));
    stopping.erase(it);
  }
}

McpManager::McpManager() : McpManager(make_transport) {}

McpManager::McpManager(TransportFactory factory) : hub_(std::make_shared<Hub>(std::move(factory))) {}

McpManager::~McpManager() {
  std::lock_guard lock(hub_->mu);
  for (auto& [name, live] : hub_->clients) live.follower.abort();
  for (auto& retired : hub_->retiring) retired.abort();
}

rt::Task<Expected<void>> McpManager::register_server(McpServerConfig config) {
  const std::string name = config.name;
  if (name.find('\0') != std::string::npos)
    co_return std::unexpected(Error("MCP server name must not contain a NUL character"));
  if (name.find(kToolServerSeparator) != std::string::npos)
    co_return std::unexpected(Error("MCP server name must not contain \"__\": " + name));
  const bool disabled = !config.enabled;
  bool connected = false;
  {
    std::lock_guard lock(hub_->mu);
    hub_->configs.insert_or_assign(name, std::move(config));
    connected = hub_->clients.contains(name);
    trace::info("Registered MCP server: {}", name);
  }
  if (disabled && connected) co_return co_await disconnect(name);
  co_return Expected<void>{};
}

rt::Task<Expected<void>> McpManager::connect(std::string name) {
  co_return co_await hub_->connect(std::move(name));
}

rt::Task<Expected<void>> McpManager::disconnect(std::string name) {
  std::optional<Hub::Live> live;
  {
    std::lock_guard lock(hub_->mu);
    auto it = hub_->clients.find(name);
    if (it == hub_->clients.end()) co_return Expected<void>{};
    live.emplace(std::move(it->second));
    hub_->clients.erase(it);
  }
  live->follower.abort();
  co_await live->client->close();
  trace::info("MCP server '{}' disconnected", name);
  hub_->tell(name);
  co_return Expected<void>{};
}

rt::Task<void> McpManager::refresh_tools() {
  std::vector<std::pair<std::string, std::shared_ptr<McpClient>>> all;
  {
    std::lock_guard lock(hub_->mu);
    for (const auto& [name, live] : hub_->clients) all.emplace_back(name, live.client);
  }
  for (auto& [name, client] : all) {
    if (!client->is_connected()) continue;
    if (auto tools = co_await client->list_tools(); !tools) {
      trace::warn("Failed to list the tools of MCP server again",
                  {{"server", name}, {"error", tools.error().to_string()}});
      continue;
    }
    hub_->tell(name);
  }
}

std::vector<std::pair<std::string, McpTool>> McpManager::get_all_tools() const {
  std::vector<std::pair<std::string, McpTool>> out;
  std::lock_guard lock(hub_->mu);
  for (const auto& [name, live] : hub_->clients) {
    if (!live.client->is_connected()) continue;
    for (McpTool& tool : live.client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  }
  return out;
}

std::vector<McpServerConfig> McpManager::all_configs() const {
  std::vector<McpServerConfig> out;
  std::lock_guard lock(hub_->mu);
  for (const auto& [name, config] : hub_->configs) out.push_back(config);
  return out;
}

std::map<std::string, McpServerStatus> McpManager::get_status() const {
  std::map<std::string, McpServerStatus> out;
  std::lock_guard lock(hub_->mu);
  for (const auto& [name, config] : hub_->configs) {
    McpServerStatus s{name, false, config.enabled, 0, std::nullopt};
    if (auto e = hub_->errors.find(name); e != hub_->errors.end()) s.error = e->second;
    if (auto c = hub_->clients.find(name); c != hub_->clients.end()) {
      const McpClient& client = *c->second.client;
      auto unreachable = client.unreachable();
      s.connected = client.is_connected() && !unreachable;
      s.tool_count = client.cached_tool_count();
      if (unreachable) s.error = std::move(unreachable);
    }
    out.emplace(name, std::move(s));
  }
  return out;
}

std::optional<std::string> McpManager::stop_reason(const std::string& name) const {
  std::lock_guard lock(hub_->mu);
  if (!hub_->configs.contains(name)) return std::nullopt;
  if (auto c = hub_->clients.find(name); c != hub_->clients.end())
    if (auto unreachable = c->second.client->unreachable()) return unreachable;
  if (const std::string* why = hub_->failure(name)) return *why;
  return std::nullopt;
}

std::vector<McpTool> McpManager::get_server_tools(const std::string& name) const {
  std::lock_guard lock(hub_->mu);
  auto it = hub_->clients.find(name);
  if (it == hub_->clients.end() || !it->second.client->is_connected()) return {};
  return it->second.client->get_cached_tools();
}

rt::Task<Expected<CallToolResult>> McpManager::call_tool(std::string full_name,
                                                         std::optional<json::Value> arguments) const {
  auto parts = parse_tool_name(full_name);
  if (!parts) co_return std::unexpected(std::move(parts).error());
  std::shared_ptr<Hub> hub = hub_;
  const std::string& server = parts->first;
  Hub::Route route = hub->route(server);
  if (!route.client) {
    // A server that stopped says how; one never connected says so.
    std::string why = "MCP server not connected: " + server;
    {
      std::lock_guard lock(hub->mu);
      if (const std::string* failed = hub->failure(server)) why = *failed;
    }
    co_return std::unexpected(Error(std::move(why)));
  }
  std::shared_ptr<McpClient> client = std::move(route.client);
  if (route.renew_due) {
    // Due early, before the token ends: a renewal that fails leaves the call
    // on the token it has (the next call tries again).
    if (auto renewed = co_await hub->renew(server, client); renewed)
      client = std::move(*renewed);
    else
      trace::warn("MCP server's token not renewed yet; calling with the current one",
                  {{"server", server}, {"error", renewed.error().to_string()}});
  }
  // Kept for the one retry a refused token allows.
  std::optional<json::Value> again;
  if (route.renewable) again = arguments;
  auto result = co_await client->call_tool(parts->second, std::move(arguments));
  if (!result && route.renewable && is_unauthorized(result.error())) {
    auto renewed = co_await hub->renew(server, client);
    if (!renewed) co_return std::unexpected(std::move(renewed).error());
    client = std::move(*renewed);
    result = co_await client->call_tool(parts->second, std::move(again));
  }
  // Tools the server announced before this answer are listed before the
  // caller goes on, so that its next step sees them.
  if (client->tools_stale()) co_await hub->settle(server, client);
  co_return result;
}

void McpManager::share(const std::string& name) {
  std::lock_guard lock(hub_->mu);
  hub_->shared.insert(name);
}

bool McpManager::is_shared(const std::string& name) const {
  std::lock_guard lock(hub_->mu);
  return hub_->shared.contains(name);
}

std::vector<std::string> McpManager::shared_servers() const {
  std::lock_guard lock(hub_->mu);
  return {hub_->shared.begin(), hub_->shared.end()};
}

void McpManager::add_listener(std::shared_ptr<ToolsListener> listener) {
  std::lock_guard lock(hub_->mu);
  std::erase_if(hub_->listeners, [](const auto& l) { return l->done(); });
  hub_->listeners.push_back(std::move(listener));
}

std::vector<std::shared_ptr<McpManager::ToolsListener>> McpManager::listeners() const {
  std::lock_guard lock(hub_->mu);
  return hub_->listeners;
}

Expected<std::pair<std::string, std::string>> McpManager::parse_tool_name(std::string_view full_name) {
  if (!is_tool_server_name(full_name))
    return std::unexpected(Error("Invalid MCP tool name format: " + std::string(full_name)));
  auto parts = split_tool_server_name(full_name);
  if (!parts) return std::unexpected(Error("Invalid MCP tool name: " + std::string(full_name)));
  return std::pair{std::string(parts->server), std::string(parts->tool)};
}

}  // namespace qavo::mcp
