#pragma once
// What the session-queue tests share: a command that answers as scripted
// and counts its attempts, a queue built on the real lane library, and
// bounded waits for its outcomes and events.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "protocol/agent_event.hpp"
#include "session_lane_queue/session_lane_queue.hpp"

namespace qavo::testing {

// How often a scripted command ran.
struct Attempts {
  std::atomic<int> count{0};
};

// Answers `value` or, while `failures` attempts remain, fails with "boom".
class ScriptedSessionCommand final : public session_lane_queue::SessionCommand {
 public:
  ScriptedSessionCommand(json::Value value, int failures, std::shared_ptr<Attempts> attempts,
                         std::string type = "probe", std::optional<json::Value> payload = std::nullopt);
  rt::Task<Expected<json::Value>> execute() override;
  std::string command_type() const override { return type_; }
  json::Value payload() const override;

 private:
  json::Value value_;
  int failures_;
  std::shared_ptr<Attempts> attempts_;
  std::string type_;
  std::optional<json::Value> payload_;
};

std::unique_ptr<session_lane_queue::SessionCommand> command(json::Value value, int failures = 0,
                                                            std::shared_ptr<Attempts> attempts = nullptr);

// A built queue under the session id "s" and the broadcast it publishes on.
struct BuiltQueue {
  std::shared_ptr<session_lane_queue::SessionLaneQueue> queue;
  rt::BroadcastSender<protocol::AgentEvent> events;
};
// Built and, unless told otherwise, started.
BuiltQueue build_queue(session_lane_queue::SessionQueueConfig config = {}, bool start = true);

// The receiver's one outcome, waited for at most `limit` (failing the test after it).
session_lane_queue::CommandOutcome outcome_of(session_lane_queue::CommandReceiver rx,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));
// The next event on `rx`, or nothing after `limit`.
std::optional<protocol::AgentEvent> next_event(const rt::BroadcastReceiver<protocol::AgentEvent>& rx,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qavo::testing
