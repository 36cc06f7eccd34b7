#pragma once
// McpStdioTransport: the server is a child process; each message is one line
// of compact JSON on its standard input or output. A request's line goes
// into the child's standard input from the requesting task itself while the
// pipe has room; a writer task takes over what does not fit, in order. A
// reader task completes the waiting request from the child's standard
// output, one task drains its standard error into the debug log, and one
// ends the requests whose time limit has passed.
//
// The child starts with a small default environment (HOME, LOGNAME, PATH,
// SHELL, TERM, USER as this process has them) plus its configured entries:
// credentials in this process's environment are not handed to third-party
// programs. When the child's output ends (it exited) or turns unreadable,
// every waiting request fails at once and the transport reports itself
// disconnected. A line longer than jsonrpc::kMaxMessageBytes is dropped and
// fails at once the request its first bytes name.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/transport.hpp"

namespace qavo::mcp {

class McpStdioTransport final : public McpTransport {
 public:
  static constexpr std::size_t kOutgoingCapacity = 100;
  static constexpr std::size_t kNotificationCapacity = 100;
  // The variables of this process a child inherits.
  static constexpr std::array<std::string_view, 6> kInheritedEnv = {"HOME",  "LOGNAME", "PATH",
                                                                    "SHELL", "TERM",    "USER"};

  // Starts the child; `timeout_secs` bounds every request.
  static rt::Task<Expected<std::shared_ptr<McpStdioTransport>>> spawn_with_timeout(
      std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
      std::uint64_t timeout_secs);
  // The same with a finer time limit.
  static rt::Task<Expected<std::shared_ptr<McpStdioTransport>>> spawn(std::string command,
                                                                      std::vector<std::string> args,
                                                                      std::map<std::string, std::string> env,
                                                                      std::chrono::milliseconds timeout);
  // Kills the child if it still runs and stops the tasks.
  ~McpStdioTransport() override;

  rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_kept(JsonRpcRequest request) const override;
  rt::Task<Expected<KeptResponse>> request_within(JsonRpcRequest request,
                                                  std::chrono::milliseconds limit) const override;
  rt::Task<Expected<void>> notify(JsonRpcNotification notification) const override;
  rt::Receiver<McpNotification> notifications() const override;
  // Kills the child and waits until it is reaped.
  rt::Task<void> close() const override;
  bool is_connected() const override;
  // Known once close() reaped a child that had ended on its own.
  std::optional<std::string> end_reason() const override;

  // The child's process id.
  int pid() const;
  // Requests waiting for their response.
  std::size_t pending() const;

  struct State;

 private:
  explicit McpStdioTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qavo::mcp
