#include "tools/registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/runtime/fork.hpp"
#include "platform/trace/log.hpp"
#include "platform/trace/span.hpp"
#include "telemetry/tool_telemetry.hpp"

namespace qavo::tools {

namespace {

// Records the tool telemetry on the span that was current when the call
// began: a coroutine may resume on another thread, whose current span is
// not the caller's.
void record_on(const trace::Span& span, std::int32_t exit_code, std::chrono::steady_clock::time_point start) {
  if (!span.enabled()) return;
  auto entered = span.enter();
  telemetry::record_tool_result(exit_code, std::chrono::steady_clock::now() - start);
}

}  // namespace

Tool::BlockingCall Tool::blocking_call(const json::Value&, const ToolContext&) const { return {}; }

std::shared_ptr<const llm::ToolDefinition> Tool::definition() const {
  return std::make_shared<const llm::ToolDefinition>(
      llm::ToolDefinition{name(), description(), parameters()});
}

namespace detail {

using DefinitionKey = std::vector<std::shared_ptr<const llm::ToolDefinition>>;
// The same definitions looked for, not held: a list found costs no count
// changes of each definition's owners.
using DefinitionsSeen = std::vector<const llm::ToolDefinition*>;

// The definition lists in use, each made once while some registry or run
// settings hold it: registries whose tools have the very same definitions
// (the built-ins' and those of fixed_definition) get one list. The key
// holds the definitions, so that an address cannot be reused by another
// while its list lives.
class DefinitionLists {
 public:
  // The list of the definitions `seen`; `key_of()` gives them held, for a
  // list that is made anew.
  template <class KeyOf>
  std::shared_ptr<const ToolDefinitions> list_of(const DefinitionsSeen& seen, KeyOf key_of) {
    const std::size_t hash = hash_of(seen);
    std::shared_ptr<const ToolDefinitions> found;
    std::vector<Kept> expired;  // released after the lock
    {
      std::lock_guard lock(mu_);
      auto [first, last] = kept_.equal_range(hash);
      for (auto it = first; it != last;) {
        if (same(it->second.key, seen)) found = it->second.list.lock();
        if (found) return found;
        if (it->second.list.expired()) {
          expired.push_back(std::move(it->second));
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto list = std::make_shared<ToolDefinitions>();
    list->reserve(seen.size());
    for (const auto* definition : seen) list->push_back(*definition);
    // Shared as immutable from here on: nobody can change these copies.
    for (auto& definition : *list) definition.seal.seal();
    std::shared_ptr<const ToolDefinitions> made = std::move(list);
    DefinitionKey key = key_of();
    std::shared_ptr<const ToolDefinitions> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    // Another registry may have made the same list meanwhile: one is kept.
    auto [first, last] = kept_.equal_range(hash);
    for (auto it = first; it != last; ++it)
      if (same(it->second.key, seen))
        if (auto other = it->second.list.lock()) return other;
    kept_.emplace(hash, Kept{std::move(key), made});
    dropped = std::exchange(recent_[next_recent_++ % recent_.size()], made);
    return made;
  }

 private:
  struct Kept {
    DefinitionKey key;
    std::weak_ptr<const ToolDefinitions> list;
  };

  static std::size_t hash_of(const DefinitionsSeen& seen) {
    std::size_t h = seen.size();
    for (const auto* d : seen) h = h * 1099511628211u ^ std::hash<const void*>{}(d);
    return h;
  }

  static bool same(const DefinitionKey& key, const DefinitionsSeen& seen) {
    return std::equal(key.begin(), key.end(), seen.begin(), seen.end(),
                      [](const auto& held, const auto* looked_for) { return held.get() == looked_for; });
  }

  std::mutex mu_;
  std::unordered_multimap<std::size_t, Kept> kept_;
  // The lists made last, held here too: a session opened for one run and
  // closed after it leaves its list to the next one rather than having each
  // build it anew.
  std::array<std::shared_ptr<const ToolDefinitions>, 4> recent_{};
  std::size_t next_recent_ = 0;
};

}  // namespace detail

namespace {

using detail::DefinitionKey;

// Held by every registry, so that it outlives them all. One per process: a
// child made by fork keeps its lists under a lock of its own, not one a
// thread of the parent may have held at the fork.
struct ProcessDefinitionLists {
  std::shared_ptr<detail::DefinitionLists> lists = std::make_shared<detail::DefinitionLists>();
};
const std::shared_ptr<detail::DefinitionLists>& definition_lists() {
  static rt::PerProcess<ProcessDefinitionLists> made;
  return made.get().lists;
}

std::shared_ptr<const ToolSet> empty_tool_set() {
  static const auto empty = std::make_shared<const ToolSet>();
  return empty;
}

}  // namespace

const ToolSet::Entry* ToolSet::find(std::string_view name) const {
  if (auto it = tools.find(name); it != tools.end()) return &it->second;
  if (!under || hidden.contains(name)) return nullptr;
  auto it = under->tools.find(name);
  return it == under->tools.end() ? nullptr : &it->second;
}

bool ToolSet::is_reserved(std::string_view name) const {
  return reserved.contains(name) || (under && under->reserved.contains(name));
}

ToolRegistry::ToolRegistry(std::filesystem::path workspace)
    : ToolRegistry(std::move(workspace), empty_tool_set()) {}

ToolRegistry::ToolRegistry(std::filesystem::path workspace, std::shared_ptr<const ToolSet> tools)
    : ToolRegistry(ToolContext(std::move(workspace)), std::move(tools)) {}

ToolRegistry::ToolRegistry(ToolContext context, std::shared_ptr<const ToolSet> tools)
    : lists_(definition_lists()),
      layered_(tools && (tools->under || !tools->tools.empty())),
      tools_(tools ? std::move(tools) : empty_tool_set()),
      default_context_(std::move(context)) {}

template <class Change>
void ToolRegistry::change_set(Change change) {
  std::shared_ptr<const ToolSet> replaced;
  std::shared_ptr<const ToolDefinitions> stale;
  std::vector<ToolSet::Entry> dropped;  // what the change removed or replaced
  std::lock_guard lock(mu_);
  // A set this registry made and alone holds is changed where it is:
  // nobody can see it change, since a copy of it is taken only under the
  // lock. A session's opening registers its tools one by one, and a copy
  // per tool cost more than the tools. The fence orders this change after
  // whatever the last other holder did with the set before releasing it.
  if (made_here_ && tools_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // Made below as a mutable ToolSet, held as const only.
    if (change(const_cast<ToolSet&>(*tools_), dropped)) stale = std::exchange(definitions_, nullptr);
    return;
  }
  std::shared_ptr<ToolSet> next;
  if (tools_->under || !layered_) {
    next = std::make_shared<ToolSet>(*tools_);  // a layer's copy keeps sharing what it lies over
  } else {
    next = std::make_shared<ToolSet>();
    next->under = tools_;
  }
  if (!change(*next, dropped)) return;
  replaced = std::exchange(tools_, std::move(next));
  made_here_ = true;
  stale = std::exchange(definitions_, nullptr);
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  if (tool_set()->is_reserved(name)) {
    trace::warn("Rejected registration of tool '{}': cannot shadow builtin", name);
    return;
  }
  auto definition = tool->definition();
  trace::debug("Registering tool: {}", name);
  change_set([&](ToolSet& set, std::vector<ToolSet::Entry>& dropped) {
    // A name reserved meanwhile stays the built-in's.
    if (set.is_reserved(name)) return false;
    set.hidden.erase(name);
    if (auto it = set.tools.find(name); it != set.tools.end()) dropped.push_back(std::move(it->second));
    set.tools.insert_or_assign(std::move(name), ToolSet::Entry{std::move(tool), std::move(definition)});
    return true;
  });
}

namespace {

// Puts a built-in into `set` and reserves its name; what it replaces goes
// to `dropped`. One look-up of the name: try_emplace leaves `entry` as it
// is when the name is taken, and the entry it finds is replaced in place.
void put_builtin(ToolSet& set, std::string name, ToolSet::Entry entry, std::vector<ToolSet::Entry>& dropped) {
  set.reserved.insert(name);
  if (!set.hidden.empty()) set.hidden.erase(name);
  auto [it, added] = set.tools.try_emplace(std::move(name), std::move(entry));
  if (!added) dropped.push_back(std::exchange(it->second, std::move(entry)));
}

}  // namespace

// register_builtins for one tool, without the lists that hold many: a
// session's opening registers two tools so.
void ToolRegistry::register_builtin(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  ToolSet::Entry entry{nullptr, tool->definition()};
  entry.tool = std::move(tool);
  trace::debug("Registering builtin tool: {}", name);
  change_set([&](ToolSet& set, std::vector<ToolSet::Entry>& dropped) {
    put_builtin(set, std::move(name), std::move(entry), dropped);
    return true;
  });
}

void ToolRegistry::register_builtins(std::vector<std::shared_ptr<Tool>> tools) {
  std::vector<std::pair<std::string, ToolSet::Entry>> entries;
  entries.reserve(tools.size());
  for (auto& tool : tools) {
    std::string name = tool->name();
    auto definition = tool->definition();
    trace::debug("Registering builtin tool: {}", name);
    entries.emplace_back(std::move(name), ToolSet::Entry{std::move(tool), std::move(definition)});
  }
  change_set([&](ToolSet& set, std::vector<ToolSet::Entry>& dropped) {
    for (auto& [name, entry] : entries) put_builtin(set, std::move(name), std::move(entry), dropped);
    return true;
  });
}

bool ToolRegistry::unregister(std::string_view name) {
  trace::debug("Unregistering tool: {}", name);
  bool removed = false;
  change_set([&](ToolSet& set, std::vector<ToolSet::Entry>& dropped) {
    if (!set.find(name)) return false;
    if (auto it = set.tools.find(name); it != set.tools.end()) {
      dropped.push_back(std::move(it->second));
      set.tools.erase(it);
    }
    if (set.under && set.under->tools.contains(name)) set.hidden.emplace(name);
    return removed = true;
  });
  return removed;
}

void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
  change_set([&](ToolSet& set, std::vector<ToolSet::Entry>& dropped) {
    bool changed = std::erase_if(set.tools, [&](auto& entry) {
                     if (!entry.first.starts_with(prefix)) return false;
                     dropped.push_back(std::move(entry.second));
                     return true;
                   }) > 0;
    if (set.under)
      for (const auto& [name, entry] : set.under->tools)
        if (name.starts_with(prefix)) changed |= set.hidden.insert(name).second;
    return changed;
  });
  trace::debug("Unregistered tools with prefix: {}", prefix);
}

std::shared_ptr<const ToolSet> ToolRegistry::tool_set() const {
  std::lock_guard lock(mu_);
  return tools_;
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  auto set = tool_set();
  const ToolSet::Entry* entry = set->find(name);
  return entry ? entry->tool : nullptr;
}

std::shared_ptr<const ToolDefinitions> ToolRegistry::shared_definitions() const {
  std::shared_ptr<const ToolSet> set;
  {
    std::lock_guard lock(mu_);
    if (definitions_) return definitions_;
    set = tools_;
  }
  const std::size_t count = set->tools.size() + (set->under ? set->under->tools.size() : 0);
  detail::DefinitionsSeen seen;
  seen.reserve(count);
  set->for_each(
      [&](const std::string&, const ToolSet::Entry& entry) { seen.push_back(entry.definition.get()); });
  auto list = lists_->list_of(seen, [&] {
    DefinitionKey key;
    key.reserve(count);
    set->for_each([&](const std::string&, const ToolSet::Entry& entry) { key.push_back(entry.definition); });
    return key;
  });
  std::lock_guard lock(mu_);
  // Kept only when no change came meanwhile: the list is of the set it was built from.
  if (tools_ == set) definitions_ = list;
  return list;
}

ToolDefinitions ToolRegistry::definitions() const { return *shared_definitions(); }

void ToolRegistry::set_sandbox(std::shared_ptr<ShellSandbox> sandbox) {
  std::shared_ptr<ShellSandbox> replaced;
  auto ctx = write_or_recover(default_context_);
  replaced = std::exchange(ctx->sandbox, std::move(sandbox));
}

void ToolRegistry::set_processes(ProcessScope processes) {
  auto ctx = write_or_recover(default_context_);
  std::swap(ctx->processes, processes);  // the old scope goes after the lock
}

void ToolRegistry::note_gone(std::string prefix, std::string why) {
  std::lock_guard lock(mu_);
  if (why.empty())
    gone_.erase(prefix);
  else
    gone_.insert_or_assign(std::move(prefix), std::move(why));
}

ToolContext ToolRegistry::context() const { return *read_or_recover(default_context_); }

rt::Task<Expected<ToolResult>> ToolRegistry::execute_with_context(std::string name, const json::Value& args,
                                                                  const ToolContext& ctx) const {
  return execute_with_context(std::move(name), args, ctx, trace::current_span());
}

rt::Task<Expected<ToolResult>> ToolRegistry::execute_with_context(std::string name, const json::Value& args,
                                                                  const ToolContext& ctx,
                                                                  trace::Span span) const {
  const auto start = std::chrono::steady_clock::now();

  auto tool = get(name);
  if (!tool) {
    std::string why = "Unknown tool: " + name;
    {
      std::lock_guard lock(mu_);
      for (const auto& [prefix, text] : gone_)
        if (name.starts_with(prefix)) why = text;
    }
    auto result = ToolResult::error(name, std::move(why));
    record_on(span, result.exit_code, start);
    co_return result;
  }

  auto output = co_await tool->execute(args, ctx);
  tool.reset();
  co_return finish_call(name, std::move(output), span, start);
}

Expected<ToolResult> ToolRegistry::finish_call(std::string_view name, Expected<ToolOutput> output,
                                               const trace::Span& span,
                                               std::chrono::steady_clock::time_point start) {
  if (!output) return std::unexpected(std::move(output.error()));
  auto result = ToolResult::from_output(name, std::move(*output));
  record_on(span, result.exit_code, start);
  return result;
}

}  // namespace qavo::tools
