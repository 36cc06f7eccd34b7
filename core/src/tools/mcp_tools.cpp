#include "tools/mcp_tools.hpp"

#include <algorithm>

#include "platform/json/write.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/text/whitespace.hpp"
#include "tool_server_name.hpp"

namespace qavo::mcp {

McpToolWrapper::McpToolWrapper(std::string server, McpTool tool, std::shared_ptr<McpManager> manager,
                               std::shared_ptr<const llm::ToolDefinition> definition)
    : server_(std::move(server)),
      tool_(std::move(tool)),
      full_name_(tool_server_name(server_, tool_.name)),
      manager_(std::move(manager)),
      definition_(definition ? std::move(definition)
                             : std::make_shared<const llm::ToolDefinition>(
                                   llm::ToolDefinition{full_name_, description(), tool_.input_schema})) {}

std::string McpToolWrapper::description() const {
  return tool_.description ? *tool_.description : "MCP tool";
}

rt::Task<Expected<tools::ToolOutput>> McpToolWrapper::execute(const json::Value& args,
                                                              const tools::ToolContext&) const {
  json::Value arguments = args;  // copied before the first suspension
  auto result = co_await manager_->call_tool(full_name_, std::move(arguments));
  // The whole chain: its cause (a time-out, a status, a message over the
  // bound) is what the model can act on.
  if (!result) co_return tools::ToolOutput::error("MCP tool error: " + result.error().to_string());
  std::string text = tool_result_to_string(std::move(*result));
  tools::cut_output(text);
  if (result->is_error) co_return tools::ToolOutput::error(std::move(text));
  co_return tools::ToolOutput::success(std::move(text));
}

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server,
                                                           std::vector<McpTool> tools,
                                                           const std::shared_ptr<McpManager>& manager) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  out.reserve(tools.size());
  for (McpTool& tool : tools)
    out.push_back(std::make_shared<McpToolWrapper>(server, std::move(tool), manager));
  return out;
}

// ---- the offer ----

namespace {

// Two sessions opening at once must not make two offers for one registry.
// Per process: a child made by fork has its own, not one a parent's thread
// may have held at the fork.
std::mutex& offers_mu() {
  static rt::PerProcess<std::mutex> mu;
  return mu.get();
}

// The definitions last made for one server's tool list, kept while its
// manager lives. Every offer of the same list makes its wrappers with these:
// a new session's registry then holds the definitions the others held, and
// finds the list of definitions made from them already, instead of copying
// every tool's schema again for its runs. Definitions only: a wrapper holds
// its manager, which a cache of wrappers would keep alive.
struct MadeDefinitions {
  std::weak_ptr<McpManager> manager;
  std::string server;
  std::vector<McpTool> tools;
  std::vector<std::shared_ptr<const llm::ToolDefinition>> definitions;  // one per tool, in order
};

// Runtime workers may still offer tools while the process exits (a server
// reaped then), so the cache is never destroyed: a static vector would be
// freed under them. A child made by fork makes its own (the parent's lock
// may be held there for good, and its managers are not the child's).
struct MadeCache {
  std::mutex mu;  // guards made; held for no wait
  std::vector<MadeDefinitions> made;
};
MadeCache& made_cache() {
  static auto* cache = new rt::PerProcess<MadeCache>;
  return cache->get();
}

bool same_owner(const std::weak_ptr<McpManager>& a, const std::shared_ptr<McpManager>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Wrappers of `listed`, made with the definitions of the same list made before.
std::vector<std::shared_ptr<tools::Tool>> offered_mcp_tools(const std::string& server,
                                                            const std::vector<McpTool>& listed,
                                                            const std::shared_ptr<McpManager>& manager) {
  MadeCache& cache = made_cache();
  std::vector<std::shared_ptr<const llm::ToolDefinition>> definitions;
  {
    std::lock_guard lock(cache.mu);
    auto it = std::ranges::find_if(cache.made, [&](const MadeDefinitions& m) {
      return m.server == server && same_owner(m.manager, manager);
    });
    if (it != cache.made.end() && it->tools == listed) definitions = it->definitions;
  }
  if (definitions.size() != listed.size()) {
    auto made = create_mcp_tools(server, listed, manager);
    definitions.clear();
    for (const auto& tool : made) definitions.push_back(tool->definition());
    std::lock_guard lock(cache.mu);
    std::erase_if(cache.made, [&](const MadeDefinitions& m) {
      return m.manager.expired() || (m.server == server && same_owner(m.manager, manager));
    });
    cache.made.push_back(MadeDefinitions{manager, server, listed, std::move(definitions)});
    return made;
  }
  std::vector<std::shared_ptr<tools::Tool>> out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i)
    out.push_back(std::make_shared<McpToolWrapper>(server, listed[i], manager, std::move(definitions[i])));
  return out;
}

}  // namespace

std::shared_ptr<McpToolOffer> McpToolOffer::of(const std::shared_ptr<McpManager>& manager,
                                               const std::shared_ptr<tools::ToolRegistry>& registry) {
  std::lock_guard lock(offers_mu());
  for (auto& listener : manager->listeners())
    if (auto offer = std::dynamic_pointer_cast<McpToolOffer>(listener);
        offer && offer->registry_.lock() == registry)
      return offer;
  auto offer = std::make_shared<McpToolOffer>(manager, registry);
  manager->add_listener(offer);
  return offer;
}

void McpToolOffer::follow(const std::string& server) {
  auto manager = manager_.lock();
  auto registry = registry_.lock();
  if (!manager || !registry) return;
  std::lock_guard lock(mu_);
  servers_.insert(server);
  sync(server, *manager, *registry);
}

void McpToolOffer::follow_shared() {
  auto manager = manager_.lock();
  auto registry = registry_.lock();
  if (!manager || !registry) return;
  std::lock_guard lock(mu_);
  follow_shared_ = true;
  for (std::string& server : manager->shared_servers()) {
    sync(server, *manager, *registry);
    servers_.insert(std::move(server));
  }
}

void McpToolOffer::drop(const std::string& server) {
  std::lock_guard lock(mu_);
  servers_.erase(server);
  offered_.erase(server);
  if (auto registry = registry_.lock()) {
    registry->unregister_by_prefix(tool_server_prefix(server));
    registry->note_gone(tool_server_prefix(server), {});
  }
}

bool McpToolOffer::tools_changed(const std::string& server) {
  auto registry = registry_.lock();
  if (!registry) return false;
  auto manager = manager_.lock();
  if (!manager) return false;
  std::lock_guard lock(mu_);
  if (!servers_.contains(server)) {
    if (!follow_shared_ || !manager->is_shared(server)) return true;
    servers_.insert(server);
  }
  sync(server, *manager, *registry);
  return true;
}

void McpToolOffer::sync(const std::string& server, McpManager& manager, tools::ToolRegistry& registry) {
  std::vector<McpTool> now = manager.get_server_tools(server);
  // A call of a tool the server took with it when it stopped says how it
  // stopped, not that no such tool is known.
  std::string gone;
  if (now.empty())
    if (auto why = manager.stop_reason(server)) gone = "MCP tool error: " + *why;
  registry.note_gone(tool_server_prefix(server), std::move(gone));
  auto held = offered_.find(server);
  // Unchanged: the registry keeps its list of definitions, which the runs share.
  if (held != offered_.end() ? held->second == now : now.empty()) return;
  registry.unregister_by_prefix(tool_server_prefix(server));
  const auto shared = manager_.lock();
  for (auto& tool : offered_mcp_tools(server, now, shared)) registry.register_tool(std::move(tool));
  offered_.insert_or_assign(server, std::move(now));
}

// ---- the result's text ----

namespace {

struct BlockText {
  std::string& out;

  void operator()(const ToolContent::Text& t) const { out += t.text; }
  void operator()(const ToolContent::Image& i) const { out += "[Image: " + i.mime_type + "]"; }
  void operator()(const ToolContent::Resource& r) const {
    out += r.resource.text ? *r.resource.text : "[Resource: " + r.resource.uri + "]";
  }
  void operator()(const ToolContent::ResourceLink& l) const {
    out += l.name && !l.name->empty() ? "[Resource link: " + *l.name + " <" + l.uri + ">]"
                                      : "[Resource link: <" + l.uri + ">]";
  }
  void operator()(const ToolContent::Audio& a) const {
    out += a.mime_type ? "[Audio: " + *a.mime_type + "]" : std::string("[Audio]");
  }
  void operator()(const ToolContent::Other& o) const { out += "[Unsupported content: " + o.type + "]"; }
};

// The blocks from `from` on, one a line, trailing white space removed; with
// no blocks at all, the structured content as compact JSON, which is then
// the whole answer.
void append_blocks(std::string& out, const CallToolResult& result, std::size_t from) {
  if (result.content.empty()) {
    if (result.structured_content && !result.structured_content->is_null())
      json::append_compact(out, *result.structured_content);
    return;
  }
  for (std::size_t b = from; b < result.content.size(); ++b) {
    std::visit(BlockText{out}, result.content[b].kind);
    out += '\n';
  }
  out.resize(text::trim_end(out).size());
}

}  // namespace

std::string tool_result_to_string(const CallToolResult& result) {
  std::string out;
  append_blocks(out, result, 0);
  return out;
}

std::string tool_result_to_string(CallToolResult&& result) {
  // A first text block, often the whole output, becomes the output's buffer
  // instead of being copied into a new one.
  std::string out;
  std::size_t from = 0;
  if (!result.content.empty())
    if (auto* t = std::get_if<ToolContent::Text>(&result.content[0].kind)) {
      out = std::move(t->text);
      out += '\n';
      from = 1;
    }
  append_blocks(out, result, from);
  return out;
}

}  // namespace qavo::mcp
