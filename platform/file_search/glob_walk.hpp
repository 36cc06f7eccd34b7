#pragma once
// The paths on disk that a PathGlob matches, found by walking only the
// directories the pattern can reach. Files and directories both match.
// Links to directories are followed, but only into directories whose real
// path lies inside `confine` and never into a directory already on the way
// down, so the walk can neither leave the tree nor loop. "." and ".."
// components are taken literally, and what they reach is held to `confine`
// the same way. A ".git" directory below `base` is neither matched nor
// entered. Blocking.
#include <functional>
#include <string>
#include <vector>

#include "platform/file_search/glob.hpp"

namespace qavo::file_search {

struct GlobWalkResult {
  std::vector<std::string> paths;   // `base` joined with the matched components, in walk order
  std::vector<std::string> errors;  // directories that could not be read: "<path>: <os error>"
};

struct GlobWalkOptions {
  unsigned threads = 1;  // walking directories at once, the calling thread included
  // Runs a helper thread's loop elsewhere (a pool that may block); needed
  // when threads > 1. A helper that starts after the walk ended returns at once.
  std::function<void(std::function<void()>)> spawn;
};

// Matches a relative `pattern` below `base`, or an absolute one from "/".
// `confine` is an absolute real path; when empty, the real path of `base`.
// When the start of the walk does not resolve inside `confine`, nothing
// matches. With several threads the result is the same, in the same order.
GlobWalkResult glob_walk(const std::string& base, const PathGlob& pattern, const std::string& confine,
                         const GlobWalkOptions& options = {});

}  // namespace qavo::file_search
