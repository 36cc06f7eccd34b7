#pragma once
// The tool-server methods of Session and Agent (add_mcp_server,
// remove_mcp_server, mcp_status): one set over the live tool servers of a
// session or of an agent, which a call keeps alive while it waits.
//
//   ToolServers servers_of(PyAgent& a) { return a.agent->tool_servers(); }
//   def = add_tool_server_methods<PyAgent, &servers_of>(std::move(def), kAgentToolServerDocs);
#include <memory>
#include <string>
#include <utility>

#include "lib/py/class_def.hpp"

namespace qavo::api {
class SessionToolServers;
}

namespace binding::session {

using ToolServers = std::shared_ptr<const qavo::api::SessionToolServers>;

PyObject* add_mcp_server(ToolServers servers, const py::Args& a);
PyObject* remove_mcp_server(ToolServers servers, const py::Args& a);
PyObject* mcp_status(ToolServers servers);

// The first lines of each method's docstring; the rest is shared.
struct ToolServerDocs {
  const char* add;
  const char* remove;
  const char* status;
};
extern const ToolServerDocs kSessionToolServerDocs;
extern const ToolServerDocs kAgentToolServerDocs;
// The whole docstrings, from the docs' first lines.
std::string add_mcp_server_doc(const ToolServerDocs& docs);
std::string remove_mcp_server_doc(const ToolServerDocs& docs);
std::string mcp_status_doc(const ToolServerDocs& docs);

template <class Record, ToolServers (*Of)(Record&)>
PyObject* add_mcp_server_of(Record& r, const py::Args& a) {
  return add_mcp_server(Of(r), a);
}
template <class Record, ToolServers (*Of)(Record&)>
PyObject* remove_mcp_server_of(Record& r, const py::Args& a) {
  return remove_mcp_server(Of(r), a);
}
template <class Record, ToolServers (*Of)(Record&)>
PyObject* mcp_status_of(Record& r) {
  return mcp_status(Of(r));
}

template <class Record, ToolServers (*Of)(Record&)>
py::ClassDef<Record> add_tool_server_methods(py::ClassDef<Record> def, const ToolServerDocs& docs) {
  return std::move(def)
      .template method<&add_mcp_server_of<Record, Of>>(
          "add_mcp_server($self, name, transport=\"stdio\", command=None, args=None, url=None, headers=None, "
          "env=None, timeout_ms=None)",
          add_mcp_server_doc(docs))
      .template method<&remove_mcp_server_of<Record, Of>>("remove_mcp_server($self, name)",
                                                          remove_mcp_server_doc(docs))
      .template method<&mcp_status_of<Record, Of>>("mcp_status($self)", mcp_status_doc(docs));
}

}  // namespace binding::session
