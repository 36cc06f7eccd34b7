#pragma once
// A scripted session lane queue. Each submission takes the next reply of the
// script (run the command, when the script is empty) and is noted with its
// lane, command type and payload. Commands run on tasks the fake owns. The
// operations a run does not use answer as an empty queue.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/task_set.hpp"
#include "session_lane_queue/session_lane_queue.hpp"

namespace qavo::testing {

class FakeLaneQueue : public session_lane_queue::SessionLaneQueue {
 public:
  enum class Step {
    Run,            // execute; a value answers, an error becomes "Command execution error: {}"
    Answer,         // answer `answer` without running (a host's result)
    Refuse,         // a failure that never started (lane missing, shutting down)
    Fail,           // a failure after the command was handed over, without running it here
    Close,          // drop the reply before anything started
    RunThenClose,   // execute, then drop the reply
    RunThenRefuse,  // execute, then claim it never started (a queue that errs)
    Hold,           // keep the command and the reply unanswered until the fake goes
  };
  struct Reply {
    Step step = Step::Run;
    json::Value answer;
    std::string message;
  };
  static Reply run() { return {}; }
  static Reply answer(json::Value value) { return {Step::Answer, std::move(value), {}}; }
  static Reply refuse(std::string message) { return {Step::Refuse, {}, std::move(message)}; }
  static Reply fail(std::string message) { return {Step::Fail, {}, std::move(message)}; }
  static Reply close() { return {Step::Close, {}, {}}; }
  static Reply run_then_close() { return {Step::RunThenClose, {}, {}}; }
  static Reply run_then_refuse(std::string message) { return {Step::RunThenRefuse, {}, std::move(message)}; }
  static Reply hold() { return {Step::Hold, {}, {}}; }

  struct Submission {
    protocol::SessionLane lane;
    std::string command_type;
    json::Value payload;
  };

  FakeLaneQueue();
  ~FakeLaneQueue() override;

  rt::Task<void> start() override;
  rt::BroadcastReceiver<protocol::AgentEvent> subscribe() const override;
  rt::Task<session_lane_queue::CommandReceiver> submit(
      protocol::SessionLane lane, std::unique_ptr<session_lane_queue::SessionCommand> command) override;
  rt::Task<std::vector<session_lane_queue::CommandReceiver>> submit_batch(
      protocol::SessionLane lane,
      std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> commands) override;
  rt::Task<session_lane_queue::LaneHandlerConfig> get_lane_handler(protocol::SessionLane lane) const override;
  rt::Task<void> set_lane_handler(protocol::SessionLane lane,
                                  session_lane_queue::LaneHandlerConfig handler) override;
  rt::Task<std::vector<session_lane_queue::ExternalTask>> pending_external_tasks() const override;
  rt::Task<bool> complete_external_task(std::string task_id,
                                        session_lane_queue::ExternalTaskResult result) override;
  rt::Task<session_lane_queue::SessionQueueStats> stats() const override;
  rt::Task<std::vector<lane::DeadLetter>> dead_letters() const override;
  rt::Task<std::optional<lane::MetricsSnapshot>> metrics_snapshot() const override;

  void push(Reply reply);
  std::vector<Submission> submissions() const;

  rt::BroadcastSender<protocol::AgentEvent> tx;  // the session's event broadcast

 private:
  struct Held {
    std::unique_ptr<session_lane_queue::SessionCommand> command;
    rt::OneshotSender<session_lane_queue::CommandOutcome> reply;
  };

  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<Submission> submissions_;
  std::vector<Held> held_;
  rt::TaskSet<void> tasks_;
};

}  // namespace qavo::testing
