// The methods over live tool servers, of a Session and of an Agent: add one
// for every session of the agent, remove it, and the status of every server
// the agent's manager knows. Each waits for the core without the GIL.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/agent_session.hpp"
#include "api/session_tool_servers.hpp"
#include "lib/py/blocking.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/os_text.hpp"
#include "lib/py/raise.hpp"
#include "lib/session/mcp_methods.hpp"
#include "lib/session/py_session.hpp"

namespace binding::session {
namespace {

namespace mcp = qavo::mcp;

// A dict of str to str (None: empty), no text holding a NUL; false with the
// argument error raised.
bool text_map(const py::Args& a, std::size_t i, const char* what, std::map<std::string, std::string>& out) {
  PyObject* obj = a.raw(i);
  // An argument left out and an explicit None both leave `out` as the caller made it, which is how
  // headers and env stay empty by default.
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    py::raise_argument_error(what, py::mismatch(obj, "dict"));
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its key and value: neither is released here, and the dict must not change
  // during the walk. The body only copies text into C++ strings, so no reference outlives its
  // turn.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    auto k = py::Convert<std::string>::from(key);
    // The comma drops whatever the raise returns and makes the function's own result false. The
    // error names the whole argument, not the entry: a number as a value in `env` is reported
    // against "env".
    if (!k) return py::raise_argument_error(what, k.error()), false;
    auto v = py::Convert<std::string>::from(value);
    if (!v) return py::raise_argument_error(what, v.error()), false;
    if (!py::check_os_text(what, *k) || !py::check_os_text(what, *v)) return false;
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return true;
}

// The transport the arguments name, or nullopt with RuntimeError raised.
std::optional<mcp::McpTransportConfig> read_transport(const py::Args& a) {
  // Stands when the argument is left out, in step with the default in the method's signature text.
  std::string transport = "stdio";
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> url;
  // The positions follow the signature in add_tool_server_methods, with the name at 0; headers
  // (5), env (6) and timeout_ms (7) are read further on. All four values are converted before the
  // transport is looked at, so a url of the wrong type fails a stdio server too.
  if (!a.get(1, transport) || !a.get(2, command) || !a.get(3, args) || !a.get(4, url) ||
      !py::check_os_text("command", command) ||
      !py::check_os_text("args", args.value_or(std::vector<std::string>{})) || !py::check_os_text("url", url))
    return std::nullopt;
  // A stdio server takes only the command and its args: url has been converted but goes unused,
  // and headers are not read at all. Missing args become an empty list.
  if (transport == "stdio") {
    if (!command) return py::raise_runtime_error("'command' is required for stdio transport"), std::nullopt;
    return mcp::StdioTransport{std::move(*command), args.value_or(std::vector<std::string>{})};
  }
  // "streamable-http" and "streamable_http" mean the same transport. From here on `http` alone
  // decides between the two url transports, both for the error text and for the type returned.
  const bool http = transport == "http";
  if (!http && transport != "streamable-http" && transport != "streamable_http") {
    py::raise_runtime_error("Unknown transport '" + transport +
                            "'. Use 'stdio', 'http', or 'streamable-http'");
    return std::nullopt;
  }
  if (!url) {
    py::raise_runtime_error(http ? "'url' is required for http transport"
                                 : "'url' is required for streamable-http transport");
    return std::nullopt;
  }
  std::map<std::string, std::string> headers;
  // Read only once a url transport is settled, so an error about the transport or the url comes
  // before one about the headers.
  if (!text_map(a, 5, "headers", headers)) return std::nullopt;
  if (http) return mcp::HttpTransport{std::move(*url), std::move(headers)};
  return mcp::StreamableHttpTransport{std::move(*url), std::move(headers)};
}

}  // namespace

// Reads and checks each argument first and calls the core last, so a bad argument returns with its
// error raised before any server is added. `servers` comes by value because the call has to own a
// share of it while it waits.
PyObject* add_mcp_server(ToolServers servers, const py::Args& a) {
  mcp::McpServerConfig config;
  // The name becomes part of tool names and of the texts a child is started
  // with; "a\0b" and "a\0c" would be one server wherever a C string is made.
  if (!a.get(0, config.name) || !py::check_os_text("name", config.name)) return nullptr;
  auto transport = read_transport(a);
  if (!transport) return nullptr;
  config.transport = std::move(*transport);
  // Read whichever transport was chosen, unlike the headers.
  if (!text_map(a, 6, "env", config.env)) return nullptr;
  std::optional<std::uint64_t> timeout_ms;
  if (!a.get(7, timeout_ms)) return nullptr;
  // Kept in milliseconds (at least one); the seconds, rounded up, for what
  // reads only those.
  if (timeout_ms) {
    // 1500 ms is kept as 1500 with 2 seconds beside it (1 plus 1 for the remainder), 2000 gives 2,
    // and 0 becomes 1 ms and 1 second. Adding the remainder test after the division, rather than
    // 999 before it, cannot overflow for a value near the top of the 64-bit range. With no timeout
    // given, both fields keep the config's own defaults.
    config.tool_timeout_ms = std::max<std::uint64_t>(*timeout_ms, 1);
    config.tool_timeout_secs = std::max<std::uint64_t>(*timeout_ms / 1000 + (*timeout_ms % 1000 != 0), 1);
  }
  // The closure owns all it uses and holds no Python object, since it runs while other Python
  // threads may go on. It is `mutable` so that the config can be moved out of it, which makes it
  // good for one run.
  auto count = py::call_blocking_result(
      "add_mcp_server failed: ",
      [s = std::move(servers), config = std::move(config)]() mutable { return s->add(std::move(config)); });
  if (!count) return nullptr;
  return py::Convert<std::uint64_t>::to(*count).release();
}

PyObject* remove_mcp_server(ToolServers servers, const py::Args& a) {
  std::string name;
  if (!a.get(0, name)) return nullptr;
  // What comes back is tested only for success; on failure the null return hands Python the error
  // already raised.
  auto removed = py::call_blocking_result(
      "remove_mcp_server failed: ",
      [s = std::move(servers), name]() mutable { return s->remove(std::move(name)); });
  if (!removed) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// One status as {"connected", "tool_count", "error"}; the enabled flag is
// not shown.
py::Ref status_dict(const mcp::McpServerStatus& s) {
  py::Ref d = py::Ref::steal(PyDict_New());
  if (!d) return d;
  py::Ref connected = py::Convert<bool>::to(s.connected);
  py::Ref count = py::Convert<std::uint64_t>::to(s.tool_count);
  py::Ref error = py::Convert<std::optional<std::string>>::to(s.error);
  // PyDict_SetItemString takes its own reference, so the Refs still drop theirs on the way out, on
  // success and failure alike. The "error" key is there for a healthy server too, with None as its
  // value.
  if (!connected || !count || !error || PyDict_SetItemString(d.get(), "connected", connected.get()) < 0 ||
      PyDict_SetItemString(d.get(), "tool_count", count.get()) < 0 ||
      PyDict_SetItemString(d.get(), "error", error.get()) < 0)
    return {};
  return d;
}

}  // namespace

PyObject* mcp_status(ToolServers servers) {
  // The statuses are fetched as plain C++ data first; the Python dicts are built only after the
  // call is back, because making them needs the GIL.
  auto status = py::call_blocking([s = std::move(servers)] { return s->status(); });
  if (!status) return nullptr;
  py::Ref out = py::Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [name, s] : *status) {
    py::Ref one = status_dict(s);
    // The key is made from a C string, one of the places where a NUL in a server's name would cut
    // it short. If one entry fails, `out` goes with all entries made so far and no partial dict is
    // returned.
    if (!one || PyDict_SetItemString(out.get(), name.c_str(), one.get()) < 0) return nullptr;
  }
  return out.release();
}

// The header's `extern` declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this source file and other users of the header would not
// link.
const ToolServerDocs kSessionToolServerDocs{
    .add = "Add an MCP server for every session of this session's agent.",
    .remove = "Remove an MCP server from every session of this session's agent.",
    .status = "Return the connection status of all MCP servers of this session's agent.",
};
const ToolServerDocs kAgentToolServerDocs{
    .add = "Add an MCP server for every session of this agent, open or opened later.",
    .remove = "Remove an MCP server from every session of this agent.",
    .status = "Return the connection status of all MCP servers of this agent.",
};

std::string add_mcp_server_doc(const ToolServerDocs& docs) {
  // The first operand must be a std::string: `+` between a const char* and a literal does not
  // compile.
  return std::string(docs.add) +
         "\n\n"
         "Connects the server and offers all its tools in every session of the\n"
         "agent from its next model call, named \"mcp__<name>__<tool>\".\n\n"
         "Args:\n"
         "    name: Server name (the middle of its tools' names)\n"
         "    transport: \"stdio\" (default), \"http\" or \"streamable-http\"\n"
         "    command: Executable for stdio transport\n"
         "    args: Arguments for the stdio command\n"
         "    url: Server URL for the http transports\n"
         "    headers: HTTP headers for the http transports\n"
         "    env: Extra environment variables for a stdio server\n"
         "    timeout_ms: Time limit of one request in milliseconds (at least 1; default 60 s); connecting "
         "may "
         "take\n"
         "        the larger of it and 60 s\n\n"
         "Returns:\n"
         "    Number of tools registered\n\n"
         "Raises:\n"
         "    RuntimeError: If the server fails to connect";
}

// The no-op promised here shows in Python as a plain None, the same answer as for a server that
// was removed.
std::string remove_mcp_server_doc(const ToolServerDocs& docs) {
  return std::string(docs.remove) +
         "\n\n"
         "Disconnects the server and withdraws its tools; a no-op for a server\n"
         "never added.\n\n"
         "Args:\n"
         "    name: Server name";
}

std::string mcp_status_doc(const ToolServerDocs& docs) {
  return std::string(docs.status) +
         "\n\n"
         "Returns:\n"
         "    Dict of server name to a dict with \"connected\" (bool), \"tool_count\" (int)\n"
         "    and \"error\" (str or None)";
}

namespace {

// The pointer leads to the session's tool servers while the reference count is the session's own.
// Python may drop its last reference to the session while a call waits, and the servers must not
// go with it.
ToolServers session_servers(PySession& self) {
  // Aliased: the call keeps the whole session alive.
  return ToolServers(self.session, &self.session->tool_servers());
}

}  // namespace

py::ClassDef<PySession> add_mcp_methods(py::ClassDef<PySession> def) {
  // The accessor is a template argument, so each method is compiled for this record type and takes
  // its ToolServers afresh on every call; nothing is stored in the class definition.
  return add_tool_server_methods<PySession, &session_servers>(std::move(def), kSessionToolServerDocs);
}

}  // namespace binding::session
