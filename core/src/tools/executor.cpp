#include "tools/executor.hpp"

#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/base/c_text.hpp"
#include "platform/json/args.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/utf8.hpp"
#include "platform/trace/log.hpp"
#include "protocol/tool_facts.hpp"
#include "tools/path.hpp"

namespace qavo::tools {

namespace fs = std::filesystem;

namespace {

// Most bytes of a call's arguments that the debug log shows: arguments carry
// file contents and commands, which belong neither in clear at info level
// nor whole in a log line.
constexpr std::size_t kLoggedArgsBytes = 512;

std::string logged_args(const json::Value& args) {
  std::string text = json::dump(args);
  if (text.size() <= kLoggedArgsBytes) return text;
  std::string cut(text::truncate_bytes(text, kLoggedArgsBytes));
  cut += "...";
  return cut;
}

}  // namespace

ToolExecutor::ToolExecutor(std::string workspace, std::shared_ptr<ToolRegistry> registry)
    : workspace_(std::move(workspace)),
      registry_(std::move(registry)),
      file_history_(std::make_shared<FileHistory>(kMaxFileSnapshots)) {}

rt::Task<Expected<ToolResult>> ToolExecutor::execute_with_context(std::string name, const json::Value& args,
                                                                  const ToolContext& ctx) const {
  return run(std::move(name), args, &ctx, trace::current_span());
}

rt::Task<Expected<ToolResult>> ToolExecutor::execute(std::string name, const json::Value& args) const {
  return run(std::move(name), args, nullptr, trace::current_span());
}

// `ctx` null: the call brought no context; it runs with the registry's
// default one and without the boundary test.
rt::Task<Expected<ToolResult>> ToolExecutor::run(std::string name, const json::Value& args,
                                                 const ToolContext* ctx, trace::Span span) const {
  if (guard_policy_) {
    // The guard resolves the paths it judges: off the worker, as the boundary test below.
    auto guard = co_await rt::spawn_blocking_brief([&] { return check_guard(name, args); });
    if (!guard) co_return std::unexpected(std::move(guard.error()));
  }

  const auto facts = protocol::tool_facts(name);
  // The tool's output when its work ran in the boundary test's hop (one hop
  // per call, not two), and when that work began. A tool that changes files
  // has its snapshot taken between the two, so it runs as usual.
  std::optional<Expected<ToolOutput>> ran;
  std::chrono::steady_clock::time_point started;
  if (ctx && facts.path_argument) {
    std::shared_ptr<Tool> tool = facts.changes_files ? nullptr : registry_->get(name);
    Tool::BlockingCall work = tool ? tool->blocking_call(args, *ctx) : nullptr;
    auto check = [&] {
      // The target as the test resolved it, lent to the work so that a read
      // resolves its file once per call, not twice.
      std::optional<fs::path> checked;
      auto boundary = check_workspace_boundary(name, args, *ctx, work ? &checked : nullptr);
      if (boundary && work) {
        started = std::chrono::steady_clock::now();
        ran.emplace(work(checked ? &*checked : nullptr));
      }
      return boundary;
    };
    auto boundary = co_await rt::spawn_blocking_brief(std::move(check));
    if (!boundary) co_return std::unexpected(std::move(boundary.error()));
  }

  trace::info("Executing tool: {}", name);
  if (trace::enabled(trace::Level::Debug))
    trace::debug("Executing tool: {} with args: {}", name, logged_args(args));

  if (facts.changes_files) {
    auto snapshot = [&] { capture_snapshot(name, args); };
    co_await rt::spawn_blocking(std::move(snapshot));
  }

  std::optional<ToolContext> default_context;
  if (!ctx) ctx = &default_context.emplace(registry_->context());

  // Not one conditional expression: g++ 12 mishandles a co_await in one arm.
  std::optional<Expected<ToolResult>> dispatched;
  if (ran)
    dispatched.emplace(ToolRegistry::finish_call(name, std::move(*ran), span, started));
  else
    dispatched.emplace(co_await registry_->execute_with_context(name, args, *ctx, std::move(span)));
  Expected<ToolResult> result = std::move(*dispatched);
  if (!result) {
    // A call ended by its run's cancellation did not fail.
    const bool cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                           boost::asio::cancellation_type::none;
    if (cancelled)
      trace::debug("Tool {} cancelled: {}", name, result.error().message());
    else
      trace::error("Tool {} failed: {}", name, result.error().message());
    co_return result;
  }
  attach_diff_metadata(name, args, *result);
  trace::info("Tool {} completed with exit_code={}", name, result->exit_code);
  co_return result;
}

Expected<void> ToolExecutor::check_guard(std::string_view name, const json::Value& args) const {
  if (guard_policy_ && guard_policy_->check(name, args) == permissions::PermissionDecision::Deny)
    return std::unexpected(
        Error(fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", name)));
  return {};
}

Expected<void> ToolExecutor::check_workspace_boundary(std::string_view name, const json::Value& args,
                                                      const ToolContext& ctx) {
  return check_workspace_boundary(name, args, ctx, nullptr);
}

Expected<void> ToolExecutor::check_workspace_boundary(std::string_view name, const json::Value& args,
                                                      const ToolContext& ctx,
                                                      std::optional<fs::path>* checked) {
  const auto key = protocol::tool_facts(name).path_argument;
  if (!key) return {};
  const auto path = json::get_string(args, *key);
  if (!path) return {};  // the tool applies its default or reports the missing argument

  const fs::path target = in_workspace(ctx.workspace, *path);
  std::error_code target_ec;
  fs::path canonical = fs::canonical(target, target_ec);
  // A canonical path runs through no link: when it lies below the workspace
  // as stored, that is the workspace's canonical form too, and resolving the
  // workspace again (a system call per component) would find just that. An
  // empty workspace is a prefix of anything, and resolves to nothing.
  if (!target_ec && !ctx.workspace.empty() && starts_with_components(canonical, ctx.workspace)) {
    // The system resolved a path holding a NUL only up to it: the tool
    // refuses such a path itself.
    if (checked && !has_nul(*path)) checked->emplace(std::move(canonical));
    return {};
  }

  std::error_code ec;
  const fs::path workspace = fs::canonical(ctx.workspace, ec);
  if (ec)
    return std::unexpected(
        Error(fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                          ctx.workspace.string(), IoError::text_of(ec))));
  const auto violation = [&] {
    return std::unexpected(
        Error(fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'", name,
                          *path, ctx.workspace.string())));
  };
  if (!target_ec) {
    if (!starts_with_components(canonical, workspace)) return violation();
    return {};
  }
  const auto unresolvable = [&] {
    return std::unexpected(Error(
        fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", *path, name)));
  };
  // A target that does not exist yet stands for its directory as it will be
  // once made (write makes missing directories), resolved from the deepest
  // ancestor that exists.
  auto parent = planned_parent(target);
  if (!parent || !*parent) return unresolvable();
  if (!starts_with_components(**parent, workspace)) return violation();
  // Where that directory exists, a final link is followed (also a dangling
  // one), so it cannot lead out either.
  auto resolved = resolve_write_target(workspace, target.string());
  if (resolved) return {};
  switch (resolved.error().kind) {
    case WriteResolveError::Escapes: return violation();
    case WriteResolveError::InvalidPath:
      // Fine when the directory is not there yet; not when a link at the
      // target leads to one that is missing.
      if (!fs::exists(target.parent_path(), ec)) return {};
      return unresolvable();
    case WriteResolveError::Unresolvable: return unresolvable();
  }
  return unresolvable();
}

void ToolExecutor::capture_snapshot(std::string_view name, const json::Value& args) const {
  const auto file_path = extract_file_path(name, args);
  if (!file_path) return;
  const auto save_empty = [&] { file_history_->save_snapshot(*file_path, "", std::string(name)); };
  const auto warn = [&](const std::string& why) {
    trace::warn("Failed to capture snapshot for {}: {}", *file_path, why);
  };

  // The file is looked for in the workspace only: a snapshot never reads a
  // file outside it, whatever the path names.
  std::error_code ec;
  const fs::path workspace = fs::canonical(fs::path(workspace_), ec);
  if (ec) return save_empty();
  const fs::path given(*file_path);
  const fs::path located = given.is_absolute() ? given : fs::path(workspace_) / given;
  if (!fs::exists(located, ec)) return save_empty();
  const fs::path canonical = fs::canonical(located, ec);
  if (ec) return warn(IoError::text_of(ec));
  if (!starts_with_components(canonical, workspace))
    return warn(fmt::format("Path escapes workspace: {}", *file_path));

  auto content = read_file_in_workspace(workspace, canonical);
  if (!content) return warn(content.error().to_string());
  if (!text::is_valid_utf8(*content)) return warn("stream did not contain valid UTF-8");

  file_history_->save_snapshot(*file_path, std::move(*content), std::string(name));
  if (trace::enabled(trace::Level::Debug))
    trace::debug("Captured file snapshot for {} before {} (version {})", *file_path, name,
                 file_history_->list_versions(*file_path).size() - 1);
}

void ToolExecutor::attach_diff_metadata(std::string_view name, const json::Value& args, ToolResult& result) {
  const auto file_path = extract_file_path(name, args);
  if (!file_path) return;
  if (!result.metadata || result.metadata->is_null()) result.metadata = json::Value::object();
  // Metadata that a tool gave as something other than an object is left as it is.
  if (result.metadata->is_object()) (*result.metadata)["file_path"] = *file_path;
}

void ToolExecutor::register_dynamic_tool(std::shared_ptr<Tool> tool) const {
  registry_->register_tool(std::move(tool));
}

void ToolExecutor::unregister_tools_by_prefix(std::string_view prefix) const {
  registry_->unregister_by_prefix(prefix);
}

}  // namespace qavo::tools
