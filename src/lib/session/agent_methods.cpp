// The Session method over agent definitions: the agent files of a directory
// taken into the live session, for its delegation tools. The directory is
// read without the GIL.
#include <cstddef>
#include <filesystem>
#include <string>

#include "api/agent_session.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/os_text.hpp"
#include "lib/runtime/runtime.hpp"
#include "lib/session/py_session.hpp"

namespace binding::session {
namespace {

PyObject* register_agent_dir(PySession& self, const py::Args& a) {
  std::string path;
  if (!a.get(0, path) || !py::check_os_text("path", path)) return nullptr;
  auto count = runtime::call_released([s = self.session, path = std::move(path)] {
    return s->register_agent_dir(std::filesystem::path(path));
  });
  if (!count) return nullptr;
  return py::Convert<std::uint64_t>::to(*count).release();
}

constexpr const char* kRegisterAgentDirDoc =
    "Dynamically register agents from a directory with the live session.\n\n"
    "Scans the directory for \"*.yaml\", \"*.yml\" and \"*.md\" agent files and adds each\n"
    "to the agent registry used by the `task` tool, callable at once.\n\n"
    "Args:\n"
    "    path: Directory of agent files\n\n"
    ":returns: The number of agents loaded";

}  // namespace

py::ClassDef<PySession> add_agent_methods(py::ClassDef<PySession> def) {
  return std::move(def).method<&register_agent_dir>("register_agent_dir($self, path)", kRegisterAgentDirDoc);
}

}  // namespace binding::session
