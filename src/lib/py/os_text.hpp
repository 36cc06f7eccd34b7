#pragma once
// Arguments that the core hands to the operating system as C strings (a
// workspace or other path, a session id, which names a file, a command):
// the system would cut them short at a NUL, so one holding a NUL is refused
// with ValueError "argument '{name}': embedded null character", the
// interpreter's own wording. The core refuses them too; this gives Python
// callers the usual exception class.
//
//   std::string workspace;
//   if (!a.get(0, workspace) || !py::check_os_text("workspace", workspace)) return nullptr;
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace py {

// False with the ValueError raised when `text` holds a NUL.
bool check_os_text(std::string_view name, std::string_view text);
inline bool check_os_text(std::string_view name, const std::string& text) {
  return check_os_text(name, std::string_view(text));
}
bool check_os_text(std::string_view name, const std::optional<std::string>& text);
bool check_os_text(std::string_view name, const std::vector<std::string>& texts);

}  // namespace py
