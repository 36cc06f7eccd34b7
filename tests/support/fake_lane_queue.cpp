#include "support/fake_lane_queue.hpp"

#include <utility>

namespace qavo::testing {
namespace {

using session_lane_queue::CommandFailure;
using session_lane_queue::CommandOutcome;
using session_lane_queue::SessionCommand;

// Runs the command and answers as a queue does; `step` says how it errs.
rt::Task<void> run_command(std::unique_ptr<SessionCommand> command, rt::OneshotSender<CommandOutcome> reply,
                           FakeLaneQueue::Reply step) {
  auto outcome = co_await command->execute();
  if (step.step == FakeLaneQueue::Step::RunThenClose) co_return;
  if (step.step == FakeLaneQueue::Step::RunThenRefuse) {
    (void)reply.send(std::unexpected(CommandFailure{std::move(step.message), false}));
    co_return;
  }
  if (outcome) {
    (void)reply.send(CommandOutcome(std::move(*outcome)));
  } else {
    (void)reply.send(
        std::unexpected(CommandFailure{"Command execution error: " + outcome.error().message(), true}));
  }
}

}  // namespace

FakeLaneQueue::FakeLaneQueue()
    : tx(rt::broadcast<protocol::AgentEvent>(session_lane_queue::kSessionEventCapacity).first) {}

FakeLaneQueue::~FakeLaneQueue() = default;

rt::BroadcastReceiver<protocol::AgentEvent> FakeLaneQueue::subscribe() const { return tx.subscribe(); }

rt::Task<session_lane_queue::CommandReceiver> FakeLaneQueue::submit(protocol::SessionLane lane,
                                                                    std::unique_ptr<SessionCommand> command) {
  auto [reply_tx, reply_rx] = rt::oneshot<CommandOutcome>();
  Reply reply;
  {
    std::lock_guard lock(mu_);
    submissions_.push_back({lane, command->command_type(), command->payload()});
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
  }
  switch (reply.step) {
    case Step::Run:
    case Step::RunThenClose:
    case Step::RunThenRefuse:
      tasks_.spawn(run_command(std::move(command), std::move(reply_tx), std::move(reply)));
      break;
    case Step::Answer: (void)reply_tx.send(CommandOutcome(std::move(reply.answer))); break;
    case Step::Refuse:
      (void)reply_tx.send(std::unexpected(CommandFailure{std::move(reply.message), false}));
      break;
    case Step::Fail:
      (void)reply_tx.send(std::unexpected(CommandFailure{std::move(reply.message), true}));
      break;
    case Step::Close: break;
    case Step::Hold: {
      std::lock_guard lock(mu_);
      held_.push_back({std::move(command), std::move(reply_tx)});
      break;
    }
  }
  co_return std::move(reply_rx);
}

void FakeLaneQueue::push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

std::vector<FakeLaneQueue::Submission> FakeLaneQueue::submissions() const {
  std::lock_guard lock(mu_);
  return submissions_;
}

}  // namespace qavo::testing
