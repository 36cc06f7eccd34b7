#pragma once
// The child-process link: the supervisor is a program the agent starts; each
// message is one line of compact JSON on its standard input, each response
// one line on its standard output. Its standard error is the agent's.
#include <memory>
#include <string>
#include <vector>

#include "vtq/outbox.hpp"
#include "vtq/transport.hpp"

namespace qavo::vtq {

class StdioTransport final : public TransportLayer {
 public:
  // Starts the program and its reader.
  static rt::Task<VtqResult<std::shared_ptr<StdioTransport>>> spawn(std::string program,
                                                                    std::vector<std::string> args,
                                                                    LinkLimits limits = {});
  // Closes the child's standard input and stops the reader; the child is not
  // killed but reaped once it exits, so one that stops on end of input
  // leaves nothing behind.
  ~StdioTransport() override;

  rt::Task<VtqResult<VtqResponse>> send_request(VtqRequest request) const override;
  rt::Task<VtqResult<void>> send_notification(VtqNotification notification) const override;
  // Does nothing: the child keeps running.
  rt::Task<VtqResult<void>> close() const override;
  // True once the reader has ended.
  bool lost() const override;

  // Requests waiting for their response.
  std::size_t pending() const;
  // The child's process id.
  int pid() const;

  struct State;

 private:
  StdioTransport(std::shared_ptr<State> state, Outbox outbox)
      : state_(std::move(state)), outbox_(std::move(outbox)) {}
  rt::Task<VtqResult<void>> write_line(std::string text) const;
  std::shared_ptr<State> state_;
  Outbox outbox_;  // owns the child's standard input
};

}  // namespace qavo::vtq
