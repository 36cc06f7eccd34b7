/*
 * Tests call these helpers from ordinary threads: each one blocks on the runtime until its
 * coroutine is done. A test builds a queue, submits scripted commands to it, and then waits for
 * outcomes and events under a time limit, so a queue that hangs fails the test instead of stalling
 * it.
 */
#include "queue_fixture.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::testing {

ScriptedSessionCommand::ScriptedSessionCommand(json::Value value, int failures,
                                               std::shared_ptr<Attempts> attempts, std::string type,
                                               std::optional<json::Value> payload)
    : value_(std::move(value)),
      failures_(failures),
      attempts_(attempts ? std::move(attempts) : std::make_shared<Attempts>()),
      type_(std::move(type)),
      payload_(std::move(payload)) {}

rt::Task<Expected<json::Value>> ScriptedSessionCommand::execute() {
  // Attempts are counted from 1: with two failures, attempts 1 and 2 fail and attempt 3 answers.
  // Commands sharing one counter would share the failures too.
  const int attempt = ++attempts_->count;
  if (attempt <= failures_) co_return std::unexpected(Error("boom"));
  co_return value_;
}

json::Value ScriptedSessionCommand::payload() const {
  return payload_ ? *payload_ : SessionCommand::payload();
}

std::unique_ptr<session_lane_queue::SessionCommand> command(json::Value value, int failures,
                                                            std::shared_ptr<Attempts> attempts) {
  return std::make_unique<ScriptedSessionCommand>(std::move(value), failures, std::move(attempts));
}

BuiltQueue build_queue(session_lane_queue::SessionQueueConfig config, bool start) {
  auto [tx, first] = rt::broadcast<protocol::AgentEvent>(session_lane_queue::kSessionEventCapacity);
  auto queue = rt::block_on(session_lane_queue::SessionLaneQueue::create("s", std::move(config), tx));
  if (!queue) throw std::runtime_error(queue.error().to_string());
  if (start) rt::block_on((*queue)->start());
  return {std::move(*queue), std::move(tx)};
}

session_lane_queue::CommandOutcome outcome_of(session_lane_queue::CommandReceiver rx,
                                              std::chrono::milliseconds limit) {
  auto got = rt::block_on(rt::timeout(limit, rx.recv()));
  if (!got) {
    ADD_FAILURE() << "no outcome within " << limit.count() << "ms";
    return std::unexpected(session_lane_queue::CommandFailure{"test: no outcome", false});
  }
  // The wait ended in time, but the channel closed without delivering an outcome.
  if (!*got) return std::unexpected(session_lane_queue::CommandFailure{"test: receiver closed", false});
  return std::move(**got);
}

std::optional<protocol::AgentEvent> next_event(const rt::BroadcastReceiver<protocol::AgentEvent>& rx,
                                               std::chrono::milliseconds limit) {
  auto got = rt::block_on(rt::timeout(limit, rx.recv()));
  // A time-out and a closed broadcast look the same to the caller.
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

}  // namespace qavo::testing
