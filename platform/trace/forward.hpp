#pragma once
// Hands log records to a host's own logging beside (or in place of) the
// standard-error output.
#include <string_view>

#include "platform/trace/level.hpp"

namespace qavo::trace {

// Receives each record at or above its level as one line: the current span
// with its recorded fields, the message and the fields (no time, no level
// name). It runs on the thread that logs, any thread, while the outputs
// cannot change: it must be quick, must not wait on other work and must not
// log.
using Forwarder = void (*)(Level level, std::string_view text);

// Installs the one forwarder (nullptr removes it) with its level.
void set_forwarder(Level level, Forwarder forwarder);
// Changes the forwarder's level (Level::Off pauses it); nothing without one.
void set_forward_level(Level level);

}  // namespace qavo::trace
