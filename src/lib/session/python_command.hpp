#pragma once
// PythonCommand: a Python callable as a command of the session's lane queue
// (command type "python", the default empty payload). Each attempt calls it
// without arguments on a blocking-pool thread, holding the GIL only there,
// and yields what json.dumps makes of its return value. A failing attempt
// is retried by the queue, so the callable may be called more than once.
#include <string>

#include "lib/py/gil.hpp"
#include "session_lane_queue/session_command.hpp"

namespace binding::session {

class PythonCommand final : public qavo::session_lane_queue::SessionCommand {
 public:
  // Takes a reference to `callable`; needs the GIL. Dropping the command
  // does not.
  explicit PythonCommand(PyObject* callable) : callable_(callable) {}

  qavo::rt::Task<qavo::Expected<qavo::json::Value>> execute() override;
  std::string command_type() const override { return "python"; }

 private:
  py::SharedRef callable_;
};

}  // namespace binding::session
