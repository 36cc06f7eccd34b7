#pragma once
// Shared helpers of the lane library's tests: a command that follows a
// script attempt by attempt and records how its attempts overlapped, and
// the events a subscriber has received. The bodies are in lane_test_support.cpp.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "libs/lane/command.hpp"
#include "libs/lane/event.hpp"
#include "platform/runtime/cancellation.hpp"

namespace qavo::lane::fixture {

// What the attempts of one command did, shared with the test.
struct Probe {
  std::atomic<int> attempts{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};  // attempts seen running at the same time
  std::atomic<int> cancelled{0};     // attempts that saw their cancellation
  std::atomic<int> wound_down{0};    // of those, the ones that finished winding down
  rt::CancellationToken gate;        // what a Wait attempt waits for
};

class ScriptedCommand final : public Command {
 public:
  enum class Step {
    Succeed,        // {"attempt": n}
    Fail,           // CommandError "attempt n failed"
    ReturnTimeout,  // the command's own Timeout(5s)
    Wait,           // until the probe's gate opens, then succeed
    Hang,           // until cancelled; then takes a while to wind down
  };

  // The last step repeats for any further attempt.
  ScriptedCommand(std::vector<Step> steps, std::shared_ptr<Probe> probe, std::string type = "test");
  static std::unique_ptr<ScriptedCommand> make(std::vector<Step> steps, std::shared_ptr<Probe> probe,
                                               std::string type = "test");

  rt::Task<CommandResult> execute() override;
  std::string command_type() const override { return type_; }
  bool retryable() const override { return may_retry; }

  bool may_retry = true;

 private:
  std::vector<Step> steps_;
  std::shared_ptr<Probe> probe_;
  std::string type_;
};

// Everything queued for the receiver now, lags left out.
std::vector<LaneEvent> drain(const rt::BroadcastReceiver<LaneEvent>& rx);
std::vector<std::string> keys(const std::vector<LaneEvent>& events);
// The text entry of an event's map, "" when absent.
std::string text_of(const LaneEvent& event, const std::string& name);

}  // namespace qavo::lane::fixture
