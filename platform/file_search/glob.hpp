#pragma once
// Glob patterns for file names and for '/'-separated paths.
//
// Name syntax: "?" is one character, "*" any run of characters, "[...]" one
// character of a class ("[a-z_]"; "[!...]" negated; a "]" right after "[" or
// "[!" belongs to the class), anything else stands for itself. A character
// is a UTF-8 code point (an ill-formed byte counts as one). Matching is
// case-sensitive and wildcards match a leading dot like any other character.
// Optional syntax: "{a,b}" alternatives (which may nest and hold wildcards)
// and "\" before a character that stands for itself.
//
// Paths: the pattern is split at '/' into name patterns; a component that is
// exactly "**" stands for any number of directory levels, none included.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qavo::file_search {

struct GlobSyntax {
  bool braces = false;   // "{a,b}" alternatives
  bool escapes = false;  // "\c" is a literal c
};

// A pattern for one name. Immutable, cheap to copy, usable from any thread.
class NameGlob {
 public:
  // Errors: "unclosed character class at offset 3", "unclosed '{' at offset 0",
  // "invalid range z-a in character class at offset 1", "dangling '\' at the end".
  static Expected<NameGlob> compile(std::string_view pattern, GlobSyntax syntax = {});

  bool matches(std::string_view name) const;
  // The text the pattern matches when it has no wildcard and no alternative.
  const std::string* literal() const;

  struct Program;

 private:
  friend class PathGlob;
  // Offsets in messages counted from `offset`.
  static Expected<NameGlob> compile_at(std::string_view pattern, GlobSyntax syntax, std::size_t offset);
  explicit NameGlob(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

struct PathGlobSyntax {
  bool escapes = false;      // as in GlobSyntax
  bool loose_stars = false;  // "**" inside a component is a plain "*" instead of an error
};

// A pattern over '/'-separated paths. Empty components (from a leading,
// doubled or trailing '/') are dropped; a leading '/' makes it absolute.
class PathGlob {
 public:
  struct Component {
    bool recursive = false;        // "**"
    std::optional<NameGlob> name;  // when not recursive
  };

  // Errors as NameGlob's, plus "'**' must be a whole path component at offset 4".
  static Expected<PathGlob> compile(std::string_view pattern, PathGlobSyntax syntax = {});

  // The empty pattern: matches only the empty path.
  PathGlob() = default;

  bool absolute() const { return absolute_; }
  const std::vector<Component>& components() const { return components_; }
  // Whether a relative '/'-separated path matches the whole pattern.
  bool matches(std::string_view path) const;

 private:
  bool absolute_ = false;
  std::vector<Component> components_;
};

}  // namespace qavo::file_search
