#pragma once
// What the argument patterns of permission rules see of one call: the text of
// the tool's characteristic argument (the command of a shell call, the file
// of a read, the compact JSON of all arguments for other tools); for path
// arguments, the path normalised lexically against the workspace and the
// path the tool will open (links followed), so a rule names a file however a
// call spells it; for a shell call, each command the line runs. Built once
// per check and matched against every rule of the policy.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/invoked_command.hpp"
#include "permissions/shell_commands.hpp"
#include "platform/json/value.hpp"

namespace qavo::permissions {

// The workspace under each name it goes by: `root`, where relative paths
// are taken (canonical, as the tools resolve them), and `aliases`, the
// directory as it was given when a link leads to it, which a path through
// that link starts with. Lexically normal, absolute, without a trailing "/".
struct WorkspaceRoots {
  std::string root;
  std::vector<std::string> aliases;

  // The roots of a directory: its canonical form when it resolves, the form
  // as given (made absolute) beside it when that differs. Nothing for an
  // empty path. Blocking (it resolves links).
  static std::optional<WorkspaceRoots> of(const std::filesystem::path& workspace);
  // The same from a resolution already made: `canonical` is the directory's
  // canonical form, or null when it did not resolve.
  static std::optional<WorkspaceRoots> of(const std::filesystem::path& workspace,
                                          const std::filesystem::path* canonical);
  // The one root of a directory taken as written, links unresolved; nothing
  // unless it is absolute.
  static std::optional<WorkspaceRoots> as_written(std::string_view dir);
};

struct CallSubject {
  // The subject of a call of `tool_name`; `workspace`, when known (null
  // otherwise), is where relative paths are taken. With a workspace, the
  // paths are resolved on the file system: blocking, briefly.
  static CallSubject of(std::string_view tool_name, const json::Value& args, const WorkspaceRoots* workspace);

  std::string_view tool_name;  // borrowed from the caller
  // The key text as the call gives it; a missing or non-string argument is
  // the empty text, ill-formed UTF-8 is repaired.
  std::string key_text;
  // Path tools only: the key text with its path normalised (path_forms); for
  // glob, its pattern below its "path". Empty for other tools.
  std::vector<std::string> normalised;
  // Path tools with a workspace: the path the tool will open, resolved
  // (opened_path) and given in the forms of path_forms. Empty when that is
  // the path normalised already, or when it does not resolve.
  std::vector<std::string> resolved;
  // grep only: the size of "pattern " that begins the key text and each form.
  std::size_t pattern_part = 0;
  // The key text is a bash command line.
  bool shell_command = false;
  // bash only: each command the line runs (invoked_commands), and when the
  // line is one simple command (is_simple_command), its words as bash
  // passes them and whether they carry a risky option (has_risky_option).
  std::vector<InvokedCommand> commands;
  bool unread = false;                  // substitutions or nested lines too deep to list their commands
  std::vector<std::string> redirected;  // the files the redirections of those commands name
  std::optional<ShellCommand> simple;
  bool risky = false;
};

// The path with "\" read as "/", empty and "." components dropped and ".."
// resolved lexically: it removes the component before it unless that is
// ".." or holds a wildcard ("*", "?"); above the root of an absolute path it
// is dropped, at the start of a relative one kept. A trailing "/" (or a last
// component "." or "..") is kept as a trailing "/". "" stays "", a relative
// path that resolves to nothing is ".".
std::string lexically_normal(std::string_view path);

// The normalised forms of a path argument that rules are matched against:
// lexically_normal of the path alone without a workspace; with one, the
// workspace-relative form first when the path lies inside the workspace
// under any of its names (else the path as normalised, when relative), then
// the absolute form under each name (else the one absolute form). "" stays "".
std::vector<std::string> path_forms(std::string_view path, const WorkspaceRoots* workspace);

// Where the absolute path `path` leads, as the file tools resolve it
// (qavo::fs::opened_path): its links followed and ".." taken after them;
// for a file that does not exist yet, its deepest existing ancestor
// resolved and the rest appended, and a link at its place followed though
// it dangles. With `pattern`, the part from the first component with a
// wildcard on is appended as written. Nothing when it does not resolve (a
// loop of links, no permission). Blocking.
std::optional<std::string> opened_path(std::string_view path, bool pattern = false);

// The forms (as path_forms gives them) of where the path argument `path`
// leads: opened_path of it joined to the workspace's root as text, ".."
// unresolved. Empty when that is where it reads lexically already, or when
// it does not resolve. `pattern` as for opened_path. Blocking.
std::vector<std::string> opened_forms(std::string_view path, const WorkspaceRoots& workspace,
                                      bool pattern = false);

// Whether a pattern or path component holds a wildcard ("*" or "?").
inline bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

}  // namespace qavo::permissions
