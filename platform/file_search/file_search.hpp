#pragma once
// Searching the regular files of a walk for matching lines, with several
// threads, while handing the results back in walk order.
#include <any>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/file_search/glob.hpp"
#include "platform/file_search/line_search.hpp"
#include "platform/file_search/walk.hpp"

namespace qavo::file_search {

// The matching lines of one file, whose text is valid UTF-8.
struct FileHits {
  std::string path;  // as the walk gave it
  std::string text;  // the whole file
  std::vector<MatchedLine> lines;
  std::any note;  // what FileSearchOptions::prepare made of the file
};

struct FileSearchOptions {
  const NameGlob* name_filter = nullptr;  // when set, only files whose name matches
  unsigned threads = 1;                   // the calling thread included
  // Runs a helper thread's loop elsewhere (a pool that may block); needed
  // when threads > 1. A helper that starts after the search ended returns at once.
  std::function<void(std::function<void()>)> spawn;
  // Files larger than this are skipped unread; when set, `on_too_large`
  // hears of each (its path and size), on any of the threads.
  std::size_t max_file_size = std::numeric_limits<std::size_t>::max();
  std::function<void(const WalkEntry&, std::size_t)> on_too_large;
  // When set (an absolute, normalised real path), a link to a regular file
  // whose real path lies within it is searched too; other links are skipped.
  std::optional<std::string> links_within;
  // When set, gives the text of a regular file (not of a link) in its place;
  // nothing means the file is read as usual. Called on any of the threads.
  std::function<std::optional<std::string>(const WalkEntry&)> text_of;
  // When set, runs for each file with matching lines on the thread that
  // searched it, before the file waits for its turn: the place for work per
  // file that need not be done in walk order. It may fill `note` and drop
  // what on_file no longer needs (a text it clears is read into again).
  std::function<void(FileHits&)> prepare;
};

// Walks, reads and searches. `on_file` gets every file with matching lines,
// in walk order, one call at a time (on any of the threads); returning false
// ends the search. Unreadable files and files that are not valid UTF-8 are
// skipped; so is every entry that is not a regular file. Returns when every
// helper is done; fails only when a match exceeds the engine's limits.
Expected<void> search_files(Walker& walker, const LineSearcher& searcher,
                            const std::function<bool(FileHits&)>& on_file, const FileSearchOptions& options);

}  // namespace qavo::file_search
