#pragma once
// SessionCommand: one unit of work queued on a session's lanes, and what the
// queue hands back for it: a JSON value, or a failure that says whether the
// command ever started.
#include <expected>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::session_lane_queue {

class SessionCommand {
 public:
  virtual ~SessionCommand() = default;

  // The work. The queue keeps the command alive until the task has ended and
  // may run it again after a failed attempt when it is retryable().
  virtual rt::Task<Expected<json::Value>> execute() = 0;
  // A short name of the work, shown in queue events, dead letters and
  // external tasks.
  virtual std::string command_type() const = 0;
  // What the work is about; an external task hands it to the host.
  virtual json::Value payload() const { return json::Value::object(); }
  // Whether the queue may run the work again after a failed attempt. Work
  // that may change state says no: a first attempt that failed or ran out
  // of time may have done it already.
  virtual bool retryable() const { return true; }
  // Cancelled once nobody waits for the outcome any more (the run that
  // submitted the work was cancelled): the queue then drops the command if
  // it has not started, and takes an external task off the host's list.
  virtual std::optional<rt::CancellationToken> withdrawal() const { return std::nullopt; }
};

// Why a command yields no value. `message` is the queue's text ("Command
// execution error: {}", "Command timed out after {}", "Lane not found: {}",
// "Queue is shutting down, not accepting new commands", "Channel closed").
// `started` is false only when no attempt ever began: the queue refused the
// command, or dropped it before running it or handing it to the host. A
// submitter may do the work itself only then.
struct CommandFailure {
  std::string message;
  bool started = true;
};

using CommandOutcome = std::expected<json::Value, CommandFailure>;

// Yields the command's one outcome. A queue answers every command that
// started; the receiver closes without a value only when the queue went away
// before that.
using CommandReceiver = rt::OneshotReceiver<CommandOutcome>;

}  // namespace qavo::session_lane_queue
