/*
 * Stands in for a session lane queue by settling each submission as the next scripted reply says.
 * submit notes the submission and takes a reply under the mutex, then answers at once, drops or
 * keeps the sender, or spawns run_command to execute the command on a task. The caller gets the
 * receiving half of a oneshot channel in each case. The remaining queue operations return empty or
 * default values and change nothing.
 */
#include "support/fake_lane_queue.hpp"

#include <utility>

namespace qavo::testing {
namespace {

using session_lane_queue::CommandFailure;
using session_lane_queue::CommandOutcome;
using session_lane_queue::SessionCommand;

// g++ 12 sees the JSON value moved into a send's give-back as maybe
// uninitialised; it is not (the false -Wmaybe-uninitialized the queues
// silence the same way). A receiver that is gone drops the outcome.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void send_reply(rt::OneshotSender<CommandOutcome>& tx, CommandOutcome outcome) {
  (void)tx.send(std::move(outcome));
}
#pragma GCC diagnostic pop

// Runs the command and answers as a queue does; `step` says how it errs.
rt::Task<void> run_command(std::unique_ptr<SessionCommand> command, rt::OneshotSender<CommandOutcome> reply,
                           FakeLaneQueue::Reply step) {
  // The command runs in all three variants that reach this task, so its side effects happen even
  // when the reply is then dropped or claims a refusal.
  auto outcome = co_await command->execute();
  // Returning without a send destroys the sender with this coroutine, so the receiver sees a
  // closed channel instead of an outcome.
  if (step.step == FakeLaneQueue::Step::RunThenClose) co_return;
  if (step.step == FakeLaneQueue::Step::RunThenRefuse) {
    // The flag tells whether the command had started: false here although it ran, which is the
    // contradiction this step exists to produce.
    send_reply(reply, std::unexpected(CommandFailure{std::move(step.message), false}));
    co_return;
  }
  if (outcome) {
    send_reply(reply, CommandOutcome(std::move(*outcome)));
  } else {
    send_reply(reply, std::unexpected(
                          CommandFailure{"Command execution error: " + outcome.error().message(), true}));
  }
}

}  // namespace

// Only the sender is kept from the new channel. The receiver paired with it is dropped, and
// listeners get their own through subscribe().
FakeLaneQueue::FakeLaneQueue()
    : tx(rt::broadcast<protocol::AgentEvent>(session_lane_queue::kSessionEventCapacity).first) {}

FakeLaneQueue::~FakeLaneQueue() = default;

rt::Task<void> FakeLaneQueue::start() { co_return; }

rt::BroadcastReceiver<protocol::AgentEvent> FakeLaneQueue::subscribe() const { return tx.subscribe(); }

rt::Task<std::vector<session_lane_queue::CommandReceiver>> FakeLaneQueue::submit_batch(
    protocol::SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) {
  std::vector<session_lane_queue::CommandReceiver> out;
  // Submitted one after another, so the commands of a batch take scripted replies in batch order:
  // with Refuse and then Answer queued, the first is refused and the second answered.
  for (auto& command : commands) out.push_back(co_await submit(lane, std::move(command)));
  co_return out;
}

rt::Task<session_lane_queue::LaneHandlerConfig> FakeLaneQueue::get_lane_handler(protocol::SessionLane) const {
  co_return session_lane_queue::LaneHandlerConfig{};
}

rt::Task<void> FakeLaneQueue::set_lane_handler(protocol::SessionLane, session_lane_queue::LaneHandlerConfig) {
  co_return;
}

rt::Task<std::vector<session_lane_queue::ExternalTask>> FakeLaneQueue::pending_external_tasks() const {
  co_return std::vector<session_lane_queue::ExternalTask>{};
}

rt::Task<bool> FakeLaneQueue::complete_external_task(std::string, session_lane_queue::ExternalTaskResult) {
  co_return false;
}

rt::Task<session_lane_queue::SessionQueueStats> FakeLaneQueue::stats() const {
  co_return session_lane_queue::SessionQueueStats{};
}

rt::Task<std::vector<lane::DeadLetter>> FakeLaneQueue::dead_letters() const {
  co_return std::vector<lane::DeadLetter>{};
}

rt::Task<std::optional<lane::MetricsSnapshot>> FakeLaneQueue::metrics_snapshot() const {
  co_return std::nullopt;
}

rt::Task<session_lane_queue::CommandReceiver> FakeLaneQueue::submit(protocol::SessionLane lane,
                                                                    std::unique_ptr<SessionCommand> command) {
  auto [reply_tx, reply_rx] = rt::oneshot<CommandOutcome>();
  // Default-constructed as Step::Run, which is what a submission gets when the script is empty.
  Reply reply;
  {
    // This lock has to end before the switch, because the Hold case locks the same non-recursive
    // mutex again. The type and payload are read here, while the command is still owned by this
    // call.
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
    case Step::Answer: send_reply(reply_tx, CommandOutcome(std::move(reply.answer))); break;
    case Step::Refuse:
      send_reply(reply_tx, std::unexpected(CommandFailure{std::move(reply.message), false}));
      break;
    case Step::Fail:
      send_reply(reply_tx, std::unexpected(CommandFailure{std::move(reply.message), true}));
      break;
    // Nothing is sent, and reply_tx dies when this call ends, which closes the channel without the
    // command having run.
    case Step::Close: break;
    case Step::Hold: {
      std::lock_guard lock(mu_);
      // Storing the sender keeps the channel open, so the receiver waits on instead of seeing a
      // close.
      held_.push_back({std::move(command), std::move(reply_tx)});
      break;
    }
  }
  // The explicit move is needed because a structured binding is not moved implicitly on return.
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
