#pragma once
// The core's log records for Python's `logging`, under the logger
// "qavo_code". The thread that logs only queues the record (bounded; a
// runtime worker never waits for the GIL); threads that hold the GIL deliver
// the queue: each blocking call as it returns, a thread asleep in one once
// rung by the first record since the last delivery, an interpreter pending
// call, and a last flush at exit. Records beyond the
// queue's bound are counted and reported in one warning. The levels passed
// on follow the logger's own, read again at each blocking call. The logging
// package is not imported for this until a record is to be delivered: until
// the host imports it, warnings and errors are the records passed on.
namespace py::log_bridge {

// Installs the forwarder and the flush at exit, and takes the logger if
// logging is already imported; needs the GIL (module import). False with
// the Python error set.
bool install();

// Reads the logger's level again and passes on the records it takes; needs
// the GIL.
void refresh_level();

// Hands the queued records to the logger; needs the GIL. Keeps an exception
// already pending.
void deliver();

}  // namespace py::log_bridge
