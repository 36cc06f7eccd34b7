#pragma once
// The supervisor of a session (the options' vtq_transport): its settings read
// from the transport object, and the connection and handshake made with the
// GIL released. The handshake is bounded (10 s on every link); a supervisor
// that cannot be set up leaves the session unsupervised with a standard-error
// line and the session's init warning saying why.
#include <optional>

#include "api/session_options.hpp"
#include "py/python.hpp"
#include "vtq/transport.hpp"

namespace binding::options {

// True for an object of one of the four transport classes. Needs the GIL.
bool is_supervisor_transport(PyObject* transport);

// The settings of one of the four transport classes; nullopt for any other
// object (the property refuses those). Needs the GIL.
std::optional<qavo::vtq::Transport> supervisor_settings(PyObject* transport);

// Connects and installs the executor, or records the failure in `options`.
// Called with the GIL held, releases it while it waits. False with the Python
// error set only when the runtime cannot be had.
bool connect_supervisor(qavo::vtq::Transport settings, qavo::api::SessionOptions& options);

}  // namespace binding::options
