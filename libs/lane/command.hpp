#pragma once
// One unit of queued work. execute() runs one attempt and is called again on
// the same object for each retry, so an object must be runnable again after
// a failed attempt, unless the command says it must not be: an attempt that
// may already have had its effect (a shell command, a file write) would have
// it again. An attempt that overruns its lane's time-out is cancelled at its
// current wait and awaited to its end before anything else of the command
// happens.
#include <expected>
#include <string>

#include "libs/lane/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::lane {

using CommandResult = std::expected<json::Value, LaneError>;

class Command {
 public:
  virtual ~Command() = default;
  virtual rt::Task<CommandResult> execute() = 0;
  virtual std::string command_type() const = 0;
  // Whether a failed attempt may be followed by another; false makes the
  // first failure final, whatever the lane's retry policy.
  virtual bool retryable() const { return true; }
};

}  // namespace qavo::lane
