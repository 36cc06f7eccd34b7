// The supervisor transports and the session and memory stores: plain values
// that connect, create and check nothing until a session is opened.
#include <string>
#include <type_traits>

#include "lib/py/class_def.hpp"
#include "lib/py/masked.hpp"
#include "lib/settings/fields.hpp"
#include "lib/settings/settings.hpp"
#include "platform/base/debug_form.hpp"

namespace binding::settings {
namespace {

// Defines the Python classes for the transports and stores, most of them plain text records. A
// constructor reads its arguments and then passes each text to check_os_text, and the property
// setters repeat that check through set_os_text, so a text with a NUL is refused at creation and
// on assignment alike. The reprs mask commands and URLs and leave out the token.
// MemorySessionStore is the exception: it takes no text and holds a live core store.
std::optional<StdioTransport> stdio_new(const py::Args& a) {
  StdioTransport t;
  // The conversions run before the NUL checks, and the chain stops at the first failure, so just
  // one error is raised. The program is checked before the arguments.
  if (!a.get(0, t.program) || !a.get(1, t.args) || !py::check_os_text("program", t.program) ||
      !py::check_os_text("args", t.args))
    return std::nullopt;
  return t;
}

// Program and arguments are masked first and quoted after, so the masking works on the raw text.
// The properties, by contrast, return the stored values unmasked.
PyObject* stdio_repr(StdioTransport& t) {
  return py::to_py("StdioTransport(program=" + qavo::debug_quote(py::masked_arg(t.program)) +
                   ", args=" + qavo::debug_list(py::masked_args(t.args)) + ")");
}

// One constructor for both URL transports. Kind is a tag that is declared but never defined; it
// only makes the two records distinct types. A token left out stays an empty optional.
template <class Kind>
std::optional<UrlTransport<Kind>> url_transport_new(const py::Args& a) {
  UrlTransport<Kind> t;
  // Both go out as C strings (the request line, a header), which a NUL would cut short.
  if (!a.get(0, t.url) || !a.get(1, t.auth_token) || !py::check_os_text("url", t.url) ||
      !py::check_os_text("auth_token", t.auth_token))
    return std::nullopt;
  return t;
}

// The token can be given but never read back.
template <class Kind>
PyObject* refuse_token_read(UrlTransport<Kind>&) {
  return py::raise_attribute_error("auth_token is write-only");
}

// Shows the masked URL and nothing of the token, not even whether one is set.
template <class Kind>
PyObject* url_transport_repr(UrlTransport<Kind>& t) {
  // Every Kind other than HttpKind gets the second name, so a third transport of this shape needs
  // its own case here.
  constexpr const char* name = std::is_same_v<Kind, HttpKind> ? "HttpTransport" : "WebSocketTransport";
  return py::to_py(std::string(name) + "(url=" + qavo::debug_quote(py::masked_url(t.url)) + ")");
}

// The example line of the two URL transports' docstrings.
constexpr const char* kUrlTransportExample =
    "')\n"
    "    opts = SessionOptions()\n"
    "    opts.vtq_transport = transport\n"
    "    session = agent.session('.', opts)";

// Builds the type for one Kind. Because py::Class is keyed on the record type, the two tags give
// two separate Python classes from this one definition.
template <class Kind>
PyTypeObject* url_transport_type(const char* name, const std::string& doc) {
  using T = UrlTransport<Kind>;
  return py::Class<T>::get_or_build([&] {
    // Reading auth_token raises AttributeError through refuse_token_read, while writing goes
    // through the same NUL check as url. The setter works on the optional, so assigning None
    // removes the token.
    return py::ClassDef<T>(name, "(url, auth_token=None)", doc)
        .template init<&url_transport_new<Kind>>()
        .template property<&get_member<&T::url>, &set_os_text<&T::url, "url">>("url", nullptr)
        .template property<&refuse_token_read<Kind>, &set_os_text<&T::auth_token, "auth_token">>("auth_token",
                                                                                                 nullptr)
        .template repr<&url_transport_repr<Kind>>();
  });
}

// Refuses a path with a NUL, but does not look at whether the socket exists.
std::optional<UnixSocketTransport> unix_socket_new(const py::Args& a) {
  UnixSocketTransport t;
  if (!a.get(0, t.path) || !py::check_os_text("path", t.path)) return std::nullopt;
  return t;
}

// The path is quoted but not masked, unlike the program and URL of the other transports.
PyObject* unix_socket_repr(UnixSocketTransport& t) {
  return py::to_py("UnixSocketTransport(path=" + qavo::debug_quote(t.path) + ")");
}

// FileMemoryStore and FileSessionStore: one directory each.
template <class Store>
std::optional<Store> dir_store_new(const py::Args& a) {
  Store s;
  // The text is kept as given: a relative path such as "./memory" is not resolved here.
  if (!a.get(0, s.dir) || !py::check_os_text("dir", s.dir)) return std::nullopt;
  return s;
}

// As in url_transport_repr, the name is picked at compile time, and a store other than
// FileMemoryStore prints as "FileSessionStore".
template <class Store>
PyObject* dir_store_repr(Store& s) {
  constexpr const char* name =
      std::is_same_v<Store, FileMemoryStore> ? "FileMemoryStore" : "FileSessionStore";
  return py::to_py(std::string(name) + "(dir=" + qavo::debug_quote(s.dir) + ")");
}

// Shared by both directory stores; the name passed in must match the one dir_store_repr picks for
// the same Store.
template <class Store>
PyTypeObject* dir_store_type(const char* name, const char* doc) {
  return py::Class<Store>::get_or_build([&] {
    return py::ClassDef<Store>(name, "(dir)", doc)
        .template init<&dir_store_new<Store>>()
        .template property<&get_member<&Store::dir>, &set_os_text<&Store::dir, "dir">>("dir", nullptr)
        .template repr<&dir_store_repr<Store>>();
  });
}

// The record's member initialiser makes a new core store on each call, so two MemorySessionStore()
// objects share no sessions.
std::optional<MemorySessionStore> memory_store_new(const py::Args&) { return MemorySessionStore{}; }
PyObject* memory_store_repr(MemorySessionStore&) { return py::to_py("MemorySessionStore()"); }

}  // namespace

// Reading args builds a Python list from the C++ vector, so appending to that list does not change
// the transport; assign a whole list to replace the arguments.
PyTypeObject* stdio_transport_type() {
  return py::Class<StdioTransport>::get_or_build([] {
    return py::ClassDef<StdioTransport>(
               "StdioTransport", "(program, args)",
               "Stdio transport for VTQ (VTQ protocol).\n\n"
               "Launches a child process and communicates via stdin/stdout using JSON-RPC 2.0.\n\n"
               "Example:\n"
               "    transport = StdioTransport(program='python', args=['vtq_server.py'])\n"
               "    opts = SessionOptions()\n"
               "    opts.vtq_transport = transport\n"
               "    session = agent.session('.', opts)")
        .init<&stdio_new>()
        .property<&get_member<&StdioTransport::program>, &set_os_text<&StdioTransport::program, "program">>(
            "program", nullptr)
        .property<&get_member<&StdioTransport::args>, &set_os_text<&StdioTransport::args, "args">>("args",
                                                                                                   nullptr)
        .repr<&stdio_repr>();
  });
}

PyTypeObject* http_transport_type() {
  // The literal stops inside the example's open quote, which kUrlTransportExample closes with its
  // leading "')". The text passed here must therefore end with the URL. Wrapping it in std::string
  // is what allows the +, as two C strings cannot be added.
  return url_transport_type<HttpKind>(
      "HttpTransport", std::string("HTTP transport for VTQ (VTQ protocol).\n\n"
                                   "Connects to a remote VTQ harness server via HTTP.\n\n"
                                   "Example:\n"
                                   "    transport = HttpTransport(url='http://localhost:8080/vtq") +
                           kUrlTransportExample);
}

PyTypeObject* websocket_transport_type() {
  // Ends inside the open quote as well, for the same shared tail.
  return url_transport_type<WebSocketKind>(
      "WebSocketTransport",
      std::string("WebSocket transport for VTQ (VTQ protocol).\n\n"
                  "Connects to a remote VTQ harness server via WebSocket for bidirectional streaming.\n\n"
                  "Example:\n"
                  "    transport = WebSocketTransport(url='ws://localhost:8080/vtq") +
          kUrlTransportExample);
}

// Written out in full instead of using url_transport_type, as it has a path and no token.
PyTypeObject* unix_socket_transport_type() {
  return py::Class<UnixSocketTransport>::get_or_build([] {
    return py::ClassDef<UnixSocketTransport>(
               "UnixSocketTransport", "(path)",
               "Unix socket transport for VTQ (VTQ protocol).\n\n"
               "Connects to a local VTQ harness server via Unix domain socket.\n\n"
               "Example:\n"
               "    transport = UnixSocketTransport(path='/tmp/vtq.sock')\n"
               "    opts = SessionOptions()\n"
               "    opts.vtq_transport = transport\n"
               "    session = agent.session('.', opts)")
        .init<&unix_socket_new>()
        .property<&get_member<&UnixSocketTransport::path>, &set_os_text<&UnixSocketTransport::path, "path">>(
            "path", nullptr)
        .repr<&unix_socket_repr>();
  });
}

// Differs from FileSessionStore only in its record type, name and docstring; the separate type
// keeps a memory store from being taken for a session store.
PyTypeObject* file_memory_store_type() {
  return dir_store_type<FileMemoryStore>("FileMemoryStore",
                                         "File-backed long-term memory store.\n\n"
                                         "Pass to ``SessionOptions.memory_store``:\n\n"
                                         ".. code-block:: python\n\n"
                                         "    opts = SessionOptions()\n"
                                         "    opts.memory_store = FileMemoryStore('./memory')\n"
                                         "    session = agent.session('.', opts)");
}

PyTypeObject* file_session_store_type() {
  return dir_store_type<FileSessionStore>(
      "FileSessionStore",
      "File-backed session store — persists sessions to disk for later resumption.\n\n"
      "Pass to ``SessionOptions.session_store``:\n\n"
      ".. code-block:: python\n\n"
      "    opts = SessionOptions()\n"
      "    opts.session_store = FileSessionStore('./sessions')\n"
      "    opts.session_id = 'my-session'\n"
      "    opts.auto_save = True\n"
      "    session = agent.session('.', opts)");
}

PyTypeObject* memory_session_store_type() {
  return py::Class<MemorySessionStore>::get_or_build([] {
    // The only class here marked process_bound(): its record holds a pointer to a live object in
    // memory, while the others hold just text.
    return py::ClassDef<MemorySessionStore>(
               "MemorySessionStore", "()",
               "In-memory (non-persistent) session store.\n\n"
               "Useful for testing, ephemeral runs, and CI pipelines where no disk state is needed.\n\n"
               ".. code-block:: python\n\n"
               "    opts = SessionOptions()\n"
               "    opts.session_store = MemorySessionStore()")
        .process_bound()
        .init<&memory_store_new>()
        .repr<&memory_store_repr>();
  });
}

}  // namespace binding::settings
