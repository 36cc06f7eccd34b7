#include "api/agent.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/model_lookup.hpp"
#include "api/session_tool_servers.hpp"
#include "api/session_wiring.hpp"
#include "llm/factory.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/base/c_text.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "skills/skill_registry.hpp"
#include "store/file_session_store.hpp"

namespace qavo::api {
namespace fs = std::filesystem;

namespace {

// HOME, or USERPROFILE only when HOME is not set at all.
const char* home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  return std::getenv("USERPROFILE");
}

// The session's own client for the options' model. Opening applies the
// options' temperature and thinking budget; resuming uses the configured
// settings as they are (`apply_overrides` off) and words its errors shorter.
Result<std::shared_ptr<llm::LlmClient>> model_override_client(const CodeConfig& config,
                                                              ProviderTransports& transports,
                                                              const SessionOptions& options,
                                                              bool apply_overrides) {
  ModelLookup how{.short_wording = !apply_overrides, .http = transports.for_model(*options.model)};
  if (apply_overrides) {
    how.temperature = options.temperature;
    how.thinking_budget = options.thinking_budget;
  }
  return client_for_model(config, *options.model, how);
}

}  // namespace

Result<std::shared_ptr<llm::LlmClient>> Agent::override_client(const SessionOptions& options,
                                                               bool apply_overrides) const {
  OverrideKey key{*options.model, apply_overrides ? options.temperature : std::nullopt,
                  apply_overrides ? options.thinking_budget : std::nullopt};
  auto kept = [&]() -> std::shared_ptr<llm::LlmClient> {
    for (auto& [k, client] : override_clients_.kept)
      if (k == key)
        if (auto live = client.lock()) return live;
    return nullptr;
  };
  {
    std::lock_guard lock(override_clients_.mu);
    if (auto live = kept()) return live;
  }
  // Made outside the lock; a client another opening made meanwhile wins.
  auto made = model_override_client(*code_config_, *transports_, options, apply_overrides);
  if (!made) return made;
  std::lock_guard lock(override_clients_.mu);
  if (auto live = kept()) return live;
  std::erase_if(override_clients_.kept, [](const auto& entry) { return entry.second.expired(); });
  override_clients_.kept.emplace_back(std::move(key), *made);
  return made;
}

namespace {

// The store a session saves to: the options' own, else a file store on the
// directory their builder could not use at once, else (for a new session) one
// on the configured sessions directory. A file store that cannot be made
// fails the opening: without it every save would report success and keep
// nothing.
rt::Task<Result<std::shared_ptr<store::SessionStore>>> settle_session_store(
    std::shared_ptr<store::SessionStore> given, std::optional<std::string> pending,
    std::optional<fs::path> configured) {
  if (given) co_return given;
  if (!pending && !configured) co_return nullptr;
  const char* what = pending ? "Failed to create file session store: {}"
                             : "Failed to create session store from sessions_dir: {}";
  fs::path dir = pending ? fs::path(*pending) : *configured;
  // Named before the wait: g++ 12 frees a temporary of the awaited expression twice.
  auto creating = store::FileSessionStore::create(std::move(dir));
  auto created = co_await std::move(creating);
  if (!created)
    co_return std::unexpected(
        CodeError::session(fmt::format(fmt::runtime(what), created.error().to_string())));
  co_return std::move(*created);
}

// Session ids name files and workspaces are paths: the system would cut
// either short at a NUL, so a text holding one is refused.
Result<void> check_c_text(std::string_view what, std::string_view text) {
  if (has_nul(text)) return std::unexpected(CodeError::session(nul_refusal(what, text)));
  return {};
}

// The agent-wide manager of the configured servers (none configured: null,
// and the agent makes an empty one). Servers connect one after another; one that fails is
// skipped, its configuration and error kept for the status.
rt::Task<std::shared_ptr<mcp::McpManager>> connect_configured_servers(
    std::vector<mcp::McpServerConfig> servers) {
  if (servers.empty()) co_return nullptr;
  auto manager = std::make_shared<mcp::McpManager>();
  for (auto& server : servers) {
    if (!server.enabled) continue;
    const std::string name = server.name;
    auto connected = co_await manager->register_server(std::move(server));
    if (connected) manager->share(name);
    if (connected) connected = co_await manager->connect(name);
    if (!connected)
      trace::warn("Failed to connect to MCP server — skipping",
                  {{"server", name}, {"error", connected.error().message()}});
  }
  co_return manager;
}

// Registers the session's own servers in the agent's manager and connects
// them in turn; a server that fails is logged and skipped. The names of
// those connected, whose tools the session offers.
rt::Task<std::vector<std::string>> merge_session_servers(std::shared_ptr<mcp::McpManager> global,
                                                         std::shared_ptr<mcp::McpManager> own) {
  std::vector<std::string> merged;
  for (auto& server : own->all_configs()) {
    const std::string name = server.name;
    auto connected = co_await global->register_server(std::move(server));
    if (connected) connected = co_await global->connect(name);
    if (!connected) {
      trace::warn("Failed to connect session-level MCP server — skipping",
                  {{"server", name}, {"error", connected.error().message()}});
      continue;
    }
    merged.push_back(name);
  }
  co_return merged;
}

// With an agent-wide manager a session works on it, its own servers merged
// in (their names returned); without one its own manager stays its own.
// Opened and resumed sessions alike.
std::vector<std::string> share_agent_mcp(const std::shared_ptr<mcp::McpManager>& global,
                                         SessionOptions& options) {
  std::vector<std::string> own_servers;
  if (!global) return own_servers;
  if (options.mcp_manager && options.mcp_manager != global) {
    if (rt::on_worker_thread()) {
      trace::warn(
          "No async runtime available to merge session-level MCP servers into global manager — session MCP "
          "servers will not be available");
    } else {
      own_servers = rt::block_on(merge_session_servers(global, options.mcp_manager));
    }
  }
  options.mcp_manager = global;
  return own_servers;
}

}  // namespace

ConfigSource classify_config_source(std::string source) {
  std::string expanded = source;
  if (source.size() >= 2 && source.starts_with("~/")) {
    if (const char* home = home_dir())
      expanded = text::to_utf8_lossy((fs::path(home) / source.substr(2)).native());
  }
  // path::extension is empty for a name that is only ".hcl", as wanted.
  std::string ext = fs::path(expanded).extension().native();
  if (ext == ".json" || ext == ".hcl") return {true, std::move(expanded)};
  return {false, std::move(source)};
}

namespace {

Result<CodeConfig> read_config(const ConfigSource& src) {
  if (!src.is_file) {
    auto config = CodeConfig::from_hcl(src.text);
    if (!config)
      return std::unexpected(
          CodeError(Error(config.error().to_string()).context("Failed to parse config as HCL string")));
    return config;
  }
  if (has_nul(src.text)) return std::unexpected(CodeError::config(nul_refusal("Config file path", src.text)));
  std::error_code ec;
  auto st = fs::status(src.text, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return std::unexpected(CodeError::config(fmt::format("Config file not found: {}", src.text)));
  }
  auto config = CodeConfig::from_file(src.text);
  if (!config) {
    return std::unexpected(CodeError(
        Error(config.error().to_string()).context(fmt::format("Failed to load config: {}", src.text))));
  }
  return config;
}

}  // namespace

Agent::Agent(std::shared_ptr<llm::LlmClient> llm_client, CodeConfig code_config, agent::AgentConfig config)
    : llm_client_(std::move(llm_client)),
      code_config_(std::make_shared<const CodeConfig>(std::move(code_config))),
      config_(std::move(config)),
      tool_servers_(std::make_shared<const SessionToolServers>(std::string(), global_mcp_, nullptr)) {}

Agent::Agent(std::shared_ptr<llm::LlmClient> llm_client, CodeConfig code_config, agent::AgentConfig config,
             std::shared_ptr<mcp::McpManager> global_mcp,
             std::vector<std::pair<std::string, mcp::McpTool>> tools,
             std::shared_ptr<ProviderTransports> transports)
    : Agent(std::move(llm_client), std::move(code_config), std::move(config)) {
  if (transports) transports_ = std::move(transports);
  if (global_mcp) {
    global_mcp_ = std::move(global_mcp);
    tool_servers_ = std::make_shared<const SessionToolServers>(std::string(), global_mcp_, nullptr);
  }
  global_mcp_tools_.tools = std::move(tools);
}

std::vector<std::pair<std::string, mcp::McpTool>> Agent::global_mcp_tools() const {
  std::lock_guard lock(global_mcp_tools_.mu);
  return global_mcp_tools_.tools;
}

rt::Task<void> Agent::refresh_mcp_tools() const {
  // Every connected server is asked again; the open sessions' offers follow.
  co_await global_mcp_->refresh_tools();
  auto tools = global_mcp_->get_all_tools();
  std::lock_guard lock(global_mcp_tools_.mu);
  global_mcp_tools_.tools = std::move(tools);
}

namespace {

// The configured skill directories, in order; one that fails is skipped.
void load_skill_dirs(skills::SkillRegistry& registry, const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    if (auto loaded = registry.load_from_dir(dir); !loaded) {
      trace::warn("Failed to load skills from directory — skipping",
                  {{"dir", text::to_utf8_lossy(dir.native())}, {"error", loaded.error().to_string()}});
    }
  }
}

// Why the configuration gives no default model, naming what is missing: the
// setting itself, a model the providers do not list, or the key (with the
// environment variables that env() read and found unset).
std::string why_no_default_model(const CodeConfig& config) {
  constexpr std::string_view kUnset =
      "default_model must be set in 'provider/model' format with a valid API key";
  if (!config.default_model) return std::string(kUnset);
  const auto ref = ModelRef::parse(*config.default_model);
  if (!ref) return fmt::format("{}: '{}' is not in that format", kUnset, *config.default_model);
  if (!config.find_model(ref->provider, ref->model)) {
    return fmt::format("default_model '{}' is not in the configuration: no provider '{}' lists a model '{}'",
                       *config.default_model, ref->provider, ref->model);
  }
  std::vector<std::string> unset;
  for (const std::string& name : config.credential_env)
    if (name.find('\0') == std::string::npos && std::getenv(name.c_str()) == nullptr) unset.push_back(name);
  if (!unset.empty()) {
    return fmt::format("default_model '{}' has no API key: the environment variable{} {} {} not set",
                       *config.default_model, unset.size() == 1 ? "" : "s", fmt::join(unset, ", "),
                       unset.size() == 1 ? "is" : "are");
  }
  return fmt::format("default_model '{}' has no API key: give its provider or model an api_key",
                     *config.default_model);
}

// The record's workspace against the one the caller names, both resolved:
// a record rewritten to point elsewhere would move the session's tools there.
Result<void> check_stored_workspace(const store::SessionData& record,
                                    const std::optional<std::string>& named) {
  if (!named) return {};
  if (auto checked = check_c_text("Workspace path", *named); !checked) return checked;
  std::error_code stored_ec;
  std::error_code named_ec;
  const fs::path stored = fs::canonical(record.config.workspace, stored_ec);
  const fs::path wanted = fs::canonical(*named, named_ec);
  if (named_ec) {
    return std::unexpected(CodeError::session(
        fmt::format("Workspace of the options is not a directory: {}: {}", *named, named_ec.message())));
  }
  if (stored_ec || stored != wanted) {
    return std::unexpected(CodeError::session(
        fmt::format("Stored workspace of session {} is {}, not the options' workspace {}: refusing to resume "
                    "it on another workspace",
                    record.id, record.config.workspace, *named)));
  }
  return {};
}

}  // namespace

rt::Task<Result<std::shared_ptr<Agent>>> Agent::create(std::string source) {
  auto config = read_config(classify_config_source(std::move(source)));
  if (!config) co_return std::unexpected(config.error());
  co_return co_await from_config(std::move(*config));
}

rt::Task<Result<std::shared_ptr<Agent>>> Agent::from_config(CodeConfig code_config) {
  auto settings = code_config.default_llm_config();
  if (!settings) co_return std::unexpected(CodeError(Error(why_no_default_model(code_config))));
  if (auto usable = llm::check_client_config(*settings); !usable)
    co_return std::unexpected(CodeError::config(usable.error().message()));
  auto transports = std::make_shared<ProviderTransports>();
  auto client = llm::create_client_with_config(*settings, transports->for_provider(settings->provider));
  agent::AgentConfig config;
  if (code_config.max_tool_rounds) config.max_tool_rounds = *code_config.max_tool_rounds;
  config.skill_registry = skills::SkillRegistry::with_builtins();
  if (!code_config.skill_dirs.empty()) {
    // File reads: on the blocking pool, not on this worker.
    auto load = [registry = config.skill_registry, dirs = code_config.skill_dirs] {
      load_skill_dirs(*registry, dirs);
    };
    co_await rt::spawn_blocking(std::move(load));
  }
  auto global_mcp = co_await connect_configured_servers(code_config.mcp_servers);
  auto tools = global_mcp ? global_mcp->get_all_tools() : std::vector<std::pair<std::string, mcp::McpTool>>{};
  co_return std::make_shared<Agent>(std::move(client), std::move(code_config), std::move(config),
                                    std::move(global_mcp), std::move(tools), std::move(transports));
}

Result<std::shared_ptr<AgentSession>> Agent::session(std::string workspace, SessionOptions options) const {
  if (rt::on_worker_thread()) {
    return std::unexpected(CodeError::session(
        "No async runtime available for opening a session on a runtime worker: await session_async"));
  }
  return open_session(std::move(workspace), std::move(options));
}

bool Agent::opening_may_wait(const SessionOptions& o) const {
  const bool file_store = o.file_session_store_dir || code_config_->sessions_dir;
  return (!o.session_store && file_store) || (o.session_id && (o.session_store || file_store)) ||
         (o.file_memory_dir && !o.memory_store) || o.queue_config ||
         (global_mcp_ && o.mcp_manager && o.mcp_manager != global_mcp_) || !o.agent_dirs.empty() ||
         !o.skill_dirs.empty() || !o.plugins.empty() || !code_config_->agent_dirs.empty();
}

rt::Task<Result<std::shared_ptr<AgentSession>>> Agent::session_async(std::string workspace,
                                                                     SessionOptions options) const {
  auto open = [this, workspace = std::move(workspace), options = std::move(options)]() mutable {
    return open_session(std::move(workspace), std::move(options));
  };
  co_return co_await rt::spawn_blocking(std::move(open));
}

Result<std::shared_ptr<AgentSession>> Agent::open_session(std::string workspace,
                                                          SessionOptions options) const {
  if (auto checked = check_c_text("Workspace path", workspace); !checked)
    return std::unexpected(checked.error());
  if (options.session_id)
    if (auto checked = check_c_text("Session id", *options.session_id); !checked)
      return std::unexpected(checked.error());
  std::shared_ptr<llm::LlmClient> client = llm_client_;
  if (options.model) {
    auto own = override_client(options, true);
    if (!own) return std::unexpected(own.error());
    client = std::move(*own);
  } else if (options.temperature || options.thinking_budget) {
    trace::warn(
        "temperature/thinking_budget set without model override — these will be ignored. Use with_model() to "
        "apply LLM parameter overrides.");
  }
  std::vector<std::string> own_servers = share_agent_mcp(global_mcp_, options);
  // Only a file store to be made needs the runtime: the hand-off to it
  // would otherwise cost more than the rest of the opening.
  if (!options.session_store && (options.file_session_store_dir || code_config_->sessions_dir)) {
    auto store = rt::block_on(
        settle_session_store(nullptr, std::move(options.file_session_store_dir), code_config_->sessions_dir));
    if (!store) return std::unexpected(std::move(store.error()));
    options.session_store = std::move(*store);
    options.file_session_store_dir.reset();
  }
  // A new session under a stored id would start empty and replace the
  // stored record at its first save.
  if (options.session_id && options.session_store &&
      rt::block_on(options.session_store->exists(*options.session_id))) {
    return std::unexpected(CodeError::session(
        fmt::format("Session {} is already stored: continue it with resume_session, or choose another "
                    "session_id",
                    *options.session_id)));
  }
  return build_session(std::move(workspace), std::move(client), options, std::move(own_servers));
}

rt::Task<Result<std::shared_ptr<AgentSession>>> Agent::resume_session_async(std::string session_id,
                                                                            SessionOptions options) const {
  if (auto checked = check_c_text("Session id", session_id); !checked)
    co_return std::unexpected(checked.error());
  if (!options.session_store && !options.file_session_store_dir) {
    co_return std::unexpected(
        CodeError::session("resume_session requires a session_store in SessionOptions"));
  }
  auto settling = settle_session_store(std::move(options.session_store),
                                       std::move(options.file_session_store_dir), std::nullopt);
  auto settled = co_await std::move(settling);  // named: see settle_session_store
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  options.session_store = *settled;
  options.file_session_store_dir.reset();
  auto store = std::move(*settled);
  auto loaded = co_await store->load(session_id);
  if (!loaded) {
    co_return std::unexpected(CodeError::session(
        fmt::format("Failed to load session {}: {}", session_id, loaded.error().to_string())));
  }
  if (!*loaded)
    co_return std::unexpected(CodeError::session(fmt::format("Session not found: {}", session_id)));
  // The workspace check and the wiring read the file system: on the
  // blocking pool, not on a runtime worker.
  auto open = [this, record = std::move(**loaded),
               options = std::move(options)]() mutable -> Result<std::shared_ptr<AgentSession>> {
    // A stored workspace that is gone would give a session whose tools all
    // fail on a missing root: refuse it by name instead.
    std::error_code ec;
    if (has_nul(record.config.workspace) || !fs::is_directory(record.config.workspace, ec)) {
      return std::unexpected(CodeError::session(fmt::format(
          "Stored workspace of session {} is not a directory: {}", record.id, record.config.workspace)));
    }
    if (auto checked = check_stored_workspace(record, options.workspace); !checked)
      return std::unexpected(checked.error());
    trace::info("Resuming session", {{"session_id", record.id}, {"workspace", record.config.workspace}});

    options.session_id = record.id;
    // The rules are the caller's alone: the record's permission policy is
    // written for the host to read, never installed again, since whoever
    // could write the file could otherwise grant the session any right.
    std::shared_ptr<llm::LlmClient> client = llm_client_;
    if (options.model) {
      auto own = override_client(options, false);
      if (!own) return std::unexpected(own.error());
      client = std::move(*own);
    }
    std::vector<std::string> own_servers = share_agent_mcp(global_mcp_, options);
    auto session = build_session(record.config.workspace, std::move(client), options, std::move(own_servers));
    session->history().replace(std::move(record.messages));
    // What the session spent before, so that its next save keeps it.
    session->runs().usage()->carry_over(UsageTotals{
        .usage = record.total_usage, .cost = record.total_cost, .records = std::move(record.cost_records)});
    return session;
  };
  co_return co_await rt::spawn_blocking(std::move(open));
}

Result<std::shared_ptr<AgentSession>> Agent::resume_session(std::string session_id,
                                                            SessionOptions options) const {
  if (rt::on_worker_thread()) {
    return std::unexpected(CodeError::session("No async runtime available for session resume"));
  }
  return rt::block_on(resume_session_async(std::move(session_id), std::move(options)));
}

std::shared_ptr<AgentSession> Agent::build_session(std::string workspace,
                                                   std::shared_ptr<llm::LlmClient> llm_client,
                                                   const SessionOptions& options,
                                                   std::vector<std::string> own_servers) const {
  return wire_session(*this, std::move(workspace), std::move(llm_client), options, std::move(own_servers));
}

}  // namespace qavo::api
