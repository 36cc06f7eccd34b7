#include "tools/tool_context.hpp"

#include <system_error>

#include <fmt/core.h>

#include "permissions/decide.hpp"
#include "platform/process/command.hpp"
#include "tools/path.hpp"

namespace qavo::tools {

ToolContext::ToolContext(std::filesystem::path path) : workspace(std::move(path)) {
  // A workspace that cannot be canonicalised is kept as given; later path
  // checks then fail or refuse on their own.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(workspace, ec);
  if (!ec) workspace = std::move(canonical);
}

ToolContext ToolContext::on_resolved(std::filesystem::path workspace) {
  return ToolContext(std::move(workspace), AsResolved{});
}

ToolContext ToolContext::with_agent_event_tx(rt::BroadcastSender<protocol::AgentEvent> tx) && {
  agent_event_tx = std::move(tx);
  return std::move(*this);
}

void ProcessScope::apply(proc::Command& command) const {
  for (const std::string& name : withheld_env) command.env_remove(name);
  // A session's processes do not outlive it: whatever they start goes with
  // the session (see proc::Command::contain).
  if (children) command.member_of(children).contain(true);
}

bool ReadDenials::covers(const std::filesystem::path& path) const {
  return checker_ && permissions::denies_read(*checker_, path.string());
}

std::string ReadDenials::refusal(std::string_view shown) {
  return fmt::format("Permission denied: reading '{}' is blocked by permission policy.", shown);
}

Expected<std::filesystem::path> ToolContext::resolve_path(std::string_view path) const {
  auto resolved = tools::resolve_path(workspace, path);
  if (!resolved) return std::unexpected(Error(std::move(resolved.error())));
  return std::move(*resolved);
}

}  // namespace qavo::tools
