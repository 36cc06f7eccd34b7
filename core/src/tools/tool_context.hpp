#pragma once
// ToolContext: the environment of one tool call, a value. Copying gives its
// own workspace, session id and search settings and shares the senders, the
// sandbox, the parser registry and the set of running processes (a copied sender is one more sender of the
// same channel). A context with only its workspace is complete.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/search.hpp"
#include "document_parser/document_parser_registry.hpp"
#include "permissions/permission_checker.hpp"
#include "platform/base/error.hpp"
#include "platform/process/child_set.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/channel.hpp"
#include "protocol/agent_event.hpp"
#include "tools/shell_sandbox.hpp"
#include "tools/tool_stream_event.hpp"

namespace qavo::llm {
class LlmClient;
}
namespace qavo::proc {
class Command;
}

namespace qavo::tools {

class NestedCalls;
class ScratchFolder;

// What the processes a tool starts inherit and who can end them.
struct ProcessScope {
  // Variables they do not inherit: the agent's model credentials.
  std::vector<std::string> withheld_env;
  // Where they are registered while they run; the session kills them all
  // when it is dropped. Absent: nobody but the call itself ends them.
  std::shared_ptr<proc::ChildSet> children;
  // The HOME and TMPDIR of the shell commands it confines, removed with
  // the session. Absent: each such command gets a folder of its own.
  std::shared_ptr<ScratchFolder> scratch;

  // Puts `command` in this scope: the withheld variables removed from its
  // environment, and a member of `children` from its start (a session
  // closed while it starts still ends it), contained, so that nothing it
  // starts outlives the session. Every process a tool starts goes through here.
  void apply(proc::Command& command) const;
};

// The files a run's read deny rules cover: a value the tools that show file
// contents take along to the blocking pool. Without a checker it covers none.
class ReadDenials {
 public:
  ReadDenials() = default;
  explicit ReadDenials(std::shared_ptr<permissions::PermissionChecker> checker)
      : checker_(std::move(checker)) {}

  // Whether a deny rule covers reading `path` (absolute, or relative to the
  // workspace) as `read` would open it: permissions::denies_read. Blocking
  // (it resolves links).
  bool covers(const std::filesystem::path& path) const;
  // The error text of a tool that will not show or change the file `shown`
  // because a read deny rule covers it.
  static std::string refusal(std::string_view shown);

 private:
  std::shared_ptr<permissions::PermissionChecker> checker_;
};

// How the run let a call through, for the tools that start programs. The
// default, a call taken whole (by a rule naming the tool alone, a default,
// a person's answer, or the host's own call), runs as it always has.
struct CallAdmission {
  // Only an allow rule's pattern over the command let a shell tool's call
  // through: bash then runs it confined to the workspace (bash.cpp).
  bool by_pattern = false;
  // Whether the session's file tools may write in the workspace, and so
  // may a confined command; asked only for a call let through by a pattern.
  bool workspace_writable = false;
};

struct ToolContext {
  // Canonicalises `workspace` (absolute, links, "." and ".." resolved); a
  // path that cannot be canonicalised is stored unchanged. Other fields empty.
  explicit ToolContext(std::filesystem::path workspace);
  // A context on a workspace its caller canonicalised already as above (or
  // kept as given because it did not resolve): taken as it is, since
  // resolving it again costs syscalls per link on every session opened.
  static ToolContext on_resolved(std::filesystem::path workspace);

  // This context with agent_event_tx replaced by `tx` (the earlier sender is released).
  ToolContext with_agent_event_tx(rt::BroadcastSender<protocol::AgentEvent> tx) &&;

  // resolve_path (tools/path.hpp) against `workspace`; the failure text
  // becomes the error's message.
  Expected<std::filesystem::path> resolve_path(std::string_view path) const;

  std::filesystem::path workspace;                       // canonical when it existed
  std::optional<std::string> session_id;                 // the session the call belongs to
  std::optional<rt::Sender<ToolStreamEvent>> stream_tx;  // live output; absent when nobody listens
  std::optional<rt::BroadcastSender<protocol::AgentEvent>> agent_event_tx;  // the session's event broadcast
  std::optional<SearchConfig> search_config;                                // web-search settings
  std::shared_ptr<ShellSandbox> sandbox;  // runs bash commands elsewhere when set
  std::shared_ptr<document_parser::DocumentParserRegistry> document_parsers;  // parsers by file extension
  ProcessScope processes;  // the session's, shared by its copies
  // Set by the run for a call that runs other calls (batch): the checks
  // each of them passes (nested_calls.hpp). Absent: the host's own call.
  std::shared_ptr<const NestedCalls> nested_calls;
  // The model client of the run that makes the call: what a tool asking a
  // model of its own (a delegated child, a document question) talks to, so
  // that it follows a switch of the session's model. Absent outside a run.
  std::shared_ptr<llm::LlmClient> llm_client;
  // The run's permission check, when it has one: the tools that search or
  // parse file contents leave out the files a read deny rule covers
  // (read_denials), which `read` itself would refuse.
  std::shared_ptr<permissions::PermissionChecker> permissions;
  // How many skill runs the call is nested in: the Skill tool's depth bound.
  std::uint32_t skill_depth = 0;
  // Set by the run for each call it admits (see CallAdmission).
  CallAdmission admission;

  ReadDenials read_denials() const { return ReadDenials(permissions); }

 private:
  struct AsResolved {};
  ToolContext(std::filesystem::path workspace, AsResolved) : workspace(std::move(workspace)) {}
};

}  // namespace qavo::tools
