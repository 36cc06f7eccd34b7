#pragma once
// What the session-opening methods of Agent need of the options classes: the
// Python SessionOptions turned into the core's session options, and the core
// settings behind the SessionQueueConfig and lane-name arguments.
//
// Every function needs the GIL; each returns nullopt with the Python error set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/session_options.hpp"
#include "lib/py/args.hpp"
#include "lib/py/python.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/lane_handler.hpp"
#include "session_lane_queue/queue_config.hpp"

namespace binding::options {

// The Python class SessionOptions, built on first use (nullptr with the error
// set when building fails).
PyTypeObject* session_options_type();

// The core options for a Python SessionOptions, read from it and leaving it
// unchanged. Unknown objects are ignored or skipped with a "qavo-code: " line,
// so the only failures are TypeError for an object of another class, an
// interpreter failure while reading, and a runtime that cannot be built for
// the supervisor, which is connected last with the GIL released
// (options/supervisor.hpp).
std::optional<qavo::api::SessionOptions> to_core_session_options(PyObject* options);

// One "qavo-code: " line when skill directories are given, which this build
// cannot load yet: the keyword arguments and a SessionOptions alike. No GIL needed.
void warn_unloaded_dirs(const std::vector<std::string>& skill_dirs);

// A copy of the settings of a Python SessionQueueConfig; TypeError naming
// `argument` for an object of another class.
std::optional<qavo::session_lane_queue::SessionQueueConfig> to_core_queue_config(PyObject* config,
                                                                                 std::string_view argument);

// "control", "query", "execute", "generate" (exact, lower case); anything else
// raises ValueError "Invalid lane '{}'. Must be: control, query, execute, or generate".
std::optional<qavo::protocol::SessionLane> parse_lane(std::string_view lane);
// "internal", "external", "hybrid"; anything else raises ValueError
// "Invalid handler mode '{}'. Must be: internal, external, or hybrid".
std::optional<qavo::session_lane_queue::TaskHandlerMode> parse_handler_mode(std::string_view mode);

// The arguments (lane, mode="internal", timeout_ms=60000) of the two
// set_lane_handler methods: converted, then the lane parsed, then the mode.
struct LaneHandlerArgs {
  qavo::protocol::SessionLane lane;
  qavo::session_lane_queue::LaneHandlerConfig handler;
};
std::optional<LaneHandlerArgs> read_lane_handler_args(const py::Args& a);

}  // namespace binding::options
