/*
 * Reads a Python transport object into a Transport value and, from that value, installs a hook
 * executor on the session options. supervisor_settings needs the Python object, while
 * connect_supervisor works on the Transport alone, so the waiting part touches no Python state. A
 * failed connection still counts as success for the caller and shows up as a warning.
 */
#include "lib/options/supervisor.hpp"

#include <memory>
#include <string>
#include <utility>

#include "lib/py/blocking.hpp"
#include "lib/py/class_def.hpp"
#include "lib/settings/settings.hpp"
#include "platform/trace/log.hpp"
#include "vtq/hook_executor.hpp"

namespace binding::options {
namespace {

using qavo::vtq::Transport;

// A missing token gives no auth config at all, while an empty string still gives a BearerToken
// holding it.
std::optional<qavo::vtq::AuthConfig> bearer(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return qavo::vtq::AuthConfig{{qavo::vtq::AuthMethod::BearerToken{*token}}};
}

}  // namespace

bool is_supervisor_transport(PyObject* t) {
  using namespace settings;
  return py::Class<StdioTransport>::check(t) || py::Class<HttpTransport>::check(t) ||
         py::Class<WebSocketTransport>::check(t) || py::Class<UnixSocketTransport>::check(t);
}

std::optional<Transport> supervisor_settings(PyObject* t) {
  if (t == nullptr) return std::nullopt;
  using namespace settings;
  if (py::Class<StdioTransport>::check(t)) {
    const auto& s = py::Class<StdioTransport>::record(t);
    return Transport{Transport::Stdio{s.program, s.args}};
  }
  if (py::Class<HttpTransport>::check(t)) {
    const auto& s = py::Class<HttpTransport>::record(t);
    return Transport{Transport::Http{s.url, bearer(s.auth_token)}};
  }
  if (py::Class<WebSocketTransport>::check(t)) {
    const auto& s = py::Class<WebSocketTransport>::record(t);
    return Transport{Transport::WebSocket{s.url, bearer(s.auth_token)}};
  }
  if (py::Class<UnixSocketTransport>::check(t)) {
    return Transport{Transport::UnixSocket{py::Class<UnixSocketTransport>::record(t).path}};
  }
  return std::nullopt;
}

bool connect_supervisor(Transport settings, qavo::api::SessionOptions& options) {
  // The lambda is mutable because it moves the settings out of its own capture, so it can do its
  // work once.
  auto made = py::call_blocking([settings = std::move(settings)]() mutable {
    return qavo::vtq::VtqHookExecutor::make(std::move(settings));
  });
  // Two layers of result: the outer one is empty when the blocking call itself failed, the inner
  // one holds the executor or the connection error.
  if (!made) return false;
  if (*made) {
    options = std::move(options).with_hook_executor(std::move(**made));
    return true;
  }
  const std::string why = made->error().text();
  options.supervisor_warning = "Failed to create VTQ executor: " + why + " — continuing without VTQ";
  qavo::trace::warn("{}", *options.supervisor_warning);
  return true;
}

}  // namespace binding::options
