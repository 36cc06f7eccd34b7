#pragma once
// What the argument patterns of permission rules see of one call: the text of
// the tool's characteristic argument (the command of a shell call, the file
// of a read, the compact JSON of all arguments for other tools) and, for
// path arguments, the path normalised lexically against the workspace, so a
// rule names a file however a call spells it. Built once per check and
// matched against every rule of the policy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace qavo::permissions {

struct CallSubject {
  // The subject of a call of `tool_name`. `workspace`, when known, is the
  // lexically normal absolute directory that relative paths are taken in.
  static CallSubject of(std::string_view tool_name, const json::Value& args,
                        const std::optional<std::string>& workspace);

  std::string_view tool_name;  // borrowed from the caller
  // The key text as the call gives it; a missing or non-string argument is
  // the empty text, ill-formed UTF-8 is repaired.
  std::string key_text;
  // Path tools only: the key text with its path normalised, workspace-relative
  // first when the path lies inside the workspace (or is relative), then
  // absolute when the workspace is known. Empty for other tools.
  std::vector<std::string> normalised;
  // The key text is a bash command line.
  bool shell_command = false;
};

// The path with "\" read as "/", empty and "." components dropped and ".."
// resolved lexically: it removes the component before it unless that is
// ".." or holds a wildcard ("*", "?"); above the root of an absolute path it
// is dropped, at the start of a relative one kept. A trailing "/" (or a last
// component "." or "..") is kept as a trailing "/". "" stays "", a relative
// path that resolves to nothing is ".".
std::string lexically_normal(std::string_view path);

// Whether the command line, read as the shell reads it, starts a further
// command at byte `from` or later: an unquoted ";", "&", "&&", "|", "||" or
// line feed, a backquote or "$(" outside single quotes, or an unquoted "<(" or
// ">(". "&" in a redirection (">&", "<&", "&>") is no separator; a backslash
// escapes the next byte outside single quotes. A quote left open counts as a
// further command, since the line is not what it seems.
bool chains_after(std::string_view command, std::size_t from);

// Whether a pattern or path component holds a wildcard ("*" or "?").
inline bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

}  // namespace qavo::permissions
