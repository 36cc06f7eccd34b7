#pragma once
// SessionCommandAdapter: one submitted SessionCommand as a command of the
// lane library, run the way its lane's handler mode said at submission:
// Internal runs it, External registers it as an external task and waits for
// the host's answer, Hybrid tells the host and runs it. Every retry (of a
// retryable command) runs the same adapter again under the same task id.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libs/lane/command.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "protocol/agent_event.hpp"
#include "session_lane_queue/lane_handler.hpp"
#include "session_lane_queue/queue_records.hpp"
#include "session_lane_queue/session_command.hpp"

namespace qavo::session_lane_queue {

// The host's answer as the waiting attempt receives it: a value or a text.
using HostAnswer = std::expected<json::Value, std::string>;

struct PendingExternalTask {
  ExternalTask task;
  rt::OneshotSender<HostAnswer> answer;
};

// The external tasks that wait for the host, by task id. The lock is held
// for one map operation only, never across a wait, an event or a hand-over.
class ExternalTaskRegistry {
 public:
  // Replaces (and drops) an entry left under the same id.
  void insert(PendingExternalTask entry);
  std::optional<PendingExternalTask> take(const std::string& task_id);
  std::vector<ExternalTask> list() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, PendingExternalTask> tasks_;
};

// What every adapter of one queue shares.
struct AdapterShared {
  std::string session_id;
  std::shared_ptr<ExternalTaskRegistry> registry;
  rt::BroadcastSender<protocol::AgentEvent> events;
};

class SessionCommandAdapter final : public lane::Command {
 public:
  SessionCommandAdapter(std::string command_id, std::shared_ptr<const AdapterShared> shared,
                        std::unique_ptr<SessionCommand> command, LaneHandlerConfig handler, SessionLane lane);

  rt::Task<lane::CommandResult> execute() override;
  std::string command_type() const override { return command_->command_type(); }
  // The command's own answer, in every handler mode: a host handed the work
  // again would do it again.
  bool retryable() const override { return command_->retryable(); }

  // Set once an attempt has begun; shared so that the submitter can still
  // read it after the queue has dropped the adapter.
  std::shared_ptr<const std::atomic<bool>> started() const { return started_; }

 private:
  rt::Task<lane::CommandResult> run_internal();
  rt::Task<lane::CommandResult> withdrawn() const;
  rt::Task<lane::CommandResult> register_and_wait();
  rt::Task<lane::CommandResult> execute_with_notification();
  ExternalTask task_record() const;

  const std::string command_id_;
  const std::shared_ptr<const AdapterShared> shared_;
  const std::unique_ptr<SessionCommand> command_;
  const LaneHandlerConfig handler_;
  const SessionLane lane_;
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qavo::session_lane_queue
