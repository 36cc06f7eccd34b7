#include "mcp/client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <set>

#include "mcp/peer_text.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "tool_server_name.hpp"

namespace qavo::mcp {
namespace {

// The reply's result, or the operation's failure: an error object first,
// whatever the result holds, then a missing result.
Expected<json::Value> judge(JsonRpcResponse reply, std::string_view op, std::string_view no_result) {
  if (reply.error)
    return std::unexpected(
        Error(fmt::format("MCP {} error: {} ({})", op, reply.error->message, reply.error->code)));
  if (!reply.result) return std::unexpected(Error(std::string(no_result)));
  return std::move(*reply.result);
}

// How long the note that gives a request up may take: it must not hold the
// caller that gave up for long.
constexpr std::chrono::seconds kCancelNoteLimit{5};

// True when this coroutine's caller cancelled it: some transports end their
// wait with an error value rather than the cancellation itself.
rt::Task<bool> caller_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::vector<McpTool> offerable_tools(std::string_view server, std::vector<McpTool> tools) {
  std::vector<McpTool> out;
  std::set<std::string, std::less<>> seen;
  std::size_t over = 0;
  std::size_t schemas = 0;  // bytes of the schemas offered so far
  std::size_t over_schemas = 0;
  for (McpTool& tool : tools) {
    const std::string offered = tool_server_name(server, tool.name);
    if (tool.name.empty() || !is_offerable_tool_name(offered)) {
      // Quoted as JSON: the name may hold line feeds or other controls.
      std::string shown;
      json::append_quoted(shown, clip_peer_text(text::to_utf8_lossy(offered)));
      trace::warn(fmt::format("Skipping MCP tool {}: a model provider refuses the name (allowed: "
                              "A-Z a-z 0-9 _ -, at most {} characters in all)",
                              shown, kMaxOfferedToolNameBytes),
                  {{"server", std::string(server)}});
      continue;
    }
    if (!seen.insert(tool.name).second) {
      trace::warn("Skipping a second MCP tool of the same name",
                  {{"server", std::string(server)}, {"tool", offered}});
      continue;
    }
    if (out.size() == kMaxToolsPerServer) {
      ++over;
      continue;
    }
    // Every model call carries the schema as written here.
    const std::size_t schema = json::dump(tool.input_schema).size();
    if (schema > kMaxToolSchemaBytes) {
      trace::warn("Skipping MCP tool: its input schema is over the bound",
                  {{"tool", offered},
                   {"bytes", static_cast<std::uint64_t>(schema)},
                   {"limit", static_cast<std::uint64_t>(kMaxToolSchemaBytes)}});
      continue;
    }
    if (schemas + schema > kMaxServerSchemaBytes) {
      ++over_schemas;
      continue;
    }
    schemas += schema;
    if (tool.description && tool.description->size() > kMaxToolDescriptionBytes) {
      trace::warn("MCP tool description cut",
                  {{"tool", offered},
                   {"bytes", static_cast<std::uint64_t>(tool.description->size())},
                   {"limit", static_cast<std::uint64_t>(kMaxToolDescriptionBytes)}});
      tool.description->resize(text::truncate_bytes(*tool.description, kMaxToolDescriptionBytes).size());
    }
    out.push_back(std::move(tool));
  }
  if (over > 0)
    trace::warn("MCP server lists more tools than are offered; the rest are left out",
                {{"server", std::string(server)},
                 {"offered", static_cast<std::uint64_t>(kMaxToolsPerServer)},
                 {"left_out", static_cast<std::uint64_t>(over)}});
  if (over_schemas > 0)
    trace::warn("MCP server's tool schemas are over the bound in all; the rest are left out",
                {{"server", std::string(server)},
                 {"limit", static_cast<std::uint64_t>(kMaxServerSchemaBytes)},
                 {"left_out", static_cast<std::uint64_t>(over_schemas)}});
  return out;
}

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> transport)
    : name_(std::move(name)), transport_(std::move(transport)) {}

void McpClient::note_reach(const Error* failure) const {
  // Only a connection that failed says the server is unreachable; a time
  // limit or an error answer says nothing of the sort.
  const bool lost = failure && failure->retry() == Error::Retry::transient;
  if (!lost && !unreachable_flag_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (lost) {
    unreachable_ = failure->to_string();
    unreachable_flag_.store(true, std::memory_order_release);
  } else if (!failure) {
    unreachable_.reset();
    unreachable_flag_.store(false, std::memory_order_release);
  }
}

rt::Task<Expected<KeptResponse>> McpClient::ask(JsonRpcRequest request, bool cancellable,
                                                std::optional<std::chrono::milliseconds> limit) const {
  const std::uint64_t id = request.id;
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  // Ends the count however the request ends, by a cancellation too.
  struct Counted {
    const McpClient& client;
    ~Counted() {
      bool idle = false;
      {
        std::lock_guard lock(client.mu_);
        idle = --client.in_flight_ == 0 && client.retiring_;
      }
      if (idle) client.idle_.cancel();
    }
  } counted{*this};
  std::optional<Expected<KeptResponse>> reply;
  std::exception_ptr cancellation;
  try {
    if (limit)
      reply.emplace(co_await transport_->request_within(std::move(request), *limit));
    else
      reply.emplace(co_await transport_->request_kept(std::move(request)));
  } catch (...) {
    cancellation = std::current_exception();
    if (!rt::detail::is_cancellation(cancellation)) throw;
  }
  // An answer that arrived all the same is the call's outcome: nothing to
  // give up then.
  if (cancellation || (!*reply && co_await caller_cancelled())) {
    if (cancellable) {
      // The caller's cancellation ended the wait; the note must still go out.
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await send_cancelled(id, "The client cancelled the request");
    }
    if (cancellation) std::rethrow_exception(cancellation);
  } else if (cancellable && !*reply && is_timed_out(reply->error())) {
    co_await send_cancelled(id, reply->error().message());
  }
  co_return std::move(*reply);
}

rt::Task<void> McpClient::send_cancelled(std::uint64_t id, std::string reason) const {
  if (!transport_->is_connected()) co_return;
  JsonRpcNotification note("notifications/cancelled",
                           json::Value{{"requestId", id}, {"reason", std::move(reason)}});
  auto sent = co_await rt::timeout(kCancelNoteLimit, transport_->notify(std::move(note)));
  if (!sent || !*sent)
    trace::debug("MCP server not told of a cancelled request",
                 {{"server", name_}, {"id", id}, {"error", sent ? sent->error().to_string() : "timed out"}});
}

rt::Task<void> McpClient::retire() const {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    retiring_ = true;
    idle = in_flight_ == 0;
  }
  if (idle) idle_.cancel();
  co_await idle_.cancelled();
  co_await close();
}

rt::Task<Expected<InitializeResult>> McpClient::initialize(
    std::optional<std::chrono::milliseconds> limit) const {
  const std::uint64_t id = next_id();
  InitializeParams params{
      std::string(kProtocolVersion), {}, {std::string(kClientName), std::string(kClientVersion)}};
  JsonRpcRequest request(id, "initialize", to_value(params));
  // The handshake's request is never cancelled at the server.
  auto reply = co_await ask(std::move(request), /*cancellable=*/false, limit);
  note_reach(reply ? nullptr : &reply.error());
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto value = judge(to_response(std::move(*reply)), "initialize", "No result in response");
  if (!value) co_return std::unexpected(std::move(value).error());
  auto result = read_initialize_result(*value);
  if (!result) co_return std::unexpected(std::move(result).error());
  if (auto known = check_protocol_version(result->protocol_version, kProtocolVersion); !known)
    co_return std::unexpected(std::move(known).error());
  {
    std::lock_guard lock(mu_);
    capabilities_ = result->capabilities;
  }
  JsonRpcNotification initialized("notifications/initialized");
  auto sent = co_await transport_->notify(std::move(initialized));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  {
    std::lock_guard lock(mu_);
    initialized_ = true;
  }
  trace::info("MCP client '{}' initialized with server '{}' v{}", name_,
              clip_peer_text(result->server_info.name), clip_peer_text(result->server_info.version));
  co_return std::move(*result);
}

rt::Task<Expected<ListToolsResult>> McpClient::list_page(std::optional<std::string> cursor) const {
  std::optional<json::Value> params;
  if (cursor) params = json::Value{{"cursor", *cursor}};
  JsonRpcRequest request(next_id(), "tools/list", std::move(params));
  // Read where it stands in the message when the transport kept that, so
  // that an entry giving a key twice is seen.
  auto reply = co_await ask(std::move(request));
  note_reach(reply ? nullptr : &reply.error());
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->result_node && !reply->response.error) co_return read_list_tools_result(*reply->result_node);
  auto value = judge(to_response(std::move(*reply)), "list_tools", "No result");
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return read_list_tools_result(*value);
}

rt::Task<Expected<std::vector<McpTool>>> McpClient::list_tools() const {
  std::vector<McpTool> listed;
  std::optional<std::string> cursor;
  std::size_t pages = 0;
  do {
    if (pages == kMaxToolPages) {
      trace::warn("MCP server's tool list has more pages than are read; the rest are left out",
                  {{"server", name_}, {"pages", static_cast<std::uint64_t>(kMaxToolPages)}});
      break;
    }
    auto page = co_await list_page(std::move(cursor));
    if (!page) co_return std::unexpected(std::move(page).error());
    ++pages;
    // A page may end the list with an empty cursor as well as with none.
    cursor = page->next_cursor && !page->next_cursor->empty() ? std::move(page->next_cursor) : std::nullopt;
    for (const auto& [tool, key] : page->repeated) {
      std::string shown, twice;
      json::append_quoted(shown, clip_peer_text(tool));
      json::append_quoted(twice, clip_peer_text(key));
      trace::warn(fmt::format("Skipping MCP tool {}: it gives the key {} twice", shown, twice),
                  {{"server", name_}});
    }
    for (McpTool& tool : page->tools) listed.push_back(std::move(tool));
    // Far more than any server offers: stop reading rather than holding them.
    if (listed.size() > 2 * kMaxToolsPerServer) break;
  } while (cursor);
  std::vector<McpTool> tools = offerable_tools(name_, std::move(listed));
  {
    std::lock_guard lock(mu_);
    tools_ = tools;
  }
  co_return tools;
}

rt::Task<Expected<CallToolResult>> McpClient::call_tool(std::string name,
                                                        std::optional<json::Value> arguments) const {
  const std::uint64_t id = next_id();
  JsonRpcRequest request(id, "tools/call");
  request.params_text = to_text(CallToolParams{std::move(name), std::move(arguments)});
  // The result is read from the message it came in where the transport kept
  // that: a tool's output is copied once, into the result's record.
  auto reply = co_await ask(std::move(request));
  note_reach(reply ? nullptr : &reply.error());
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (reply->result_node && !reply->response.error) co_return read_call_tool_result(*reply->result_node);
  auto value = judge(to_response(std::move(*reply)), "call_tool", "No result");
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return read_call_tool_result(*value);
}

void McpClient::announce_tools_changed(std::uint64_t nth) const {
  std::uint64_t seen = stale_.load();
  while (seen < nth && !stale_.compare_exchange_weak(seen, nth)) {
  }
}

rt::Task<bool> McpClient::settle_tools(std::function<void()> listed) const {
  if (!tools_stale()) co_return false;
  // One listing at a time; whoever waits here meanwhile finds it done.
  auto guard = co_await relist_mu_.lock();
  // Taken before the request: an announcement during it asks for another.
  const std::uint64_t want = stale_.load();
  if (want <= settled_.load()) co_return false;
  auto tools = co_await list_tools();
  if (!tools) {
    trace::warn("Failed to list the tools of MCP server again after it announced a change",
                {{"server", name_}, {"error", tools.error().to_string()}});
  } else {
    trace::info("MCP server '{}' listed again: {} tools", name_, tools->size());
    if (listed) listed();
  }
  // Only now, the listeners told: a call that finds the tools settled finds
  // the offers changed. A failed listing settles too; the next announcement
  // tries again.
  settled_.store(want);
  co_return tools.has_value();
}

std::vector<McpTool> McpClient::get_cached_tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

std::size_t McpClient::cached_tool_count() const {
  std::lock_guard lock(mu_);
  return tools_.size();
}

ServerCapabilities McpClient::capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

bool McpClient::is_initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

std::optional<std::string> McpClient::unreachable() const {
  if (!unreachable_flag_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mu_);
  return unreachable_;
}

}  // namespace qavo::mcp
