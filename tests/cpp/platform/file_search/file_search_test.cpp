/*
 * Runs search_files over temporary directory trees and checks which files and lines reach the
 * consumer, and in what order. The helpers search() and all_lines() each compile a pattern, walk a
 * root and collect what the callback receives, so a test can compare runs that differ in threads,
 * stop point, filter or pattern. The expected lists are written in walk order, and results must
 * equal them however many threads read the files.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "helper_threads.hpp"
#include "platform/file_search/file_search.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qavo::file_search {
namespace {

using qavo::test::ScopedEnv;
using qavo::testing::TempDir;

// The two vectors grow together: entry i of both belongs to the i-th file handed on.
struct Seen {
  std::vector<std::string> names;
  std::vector<std::size_t> line_counts;
};

// A stop_after of 0 means no limit. The filter is passed on as a pointer, so it has to outlive the
// call; null searches every file name.
Seen search(const std::string& root, const char* pattern, unsigned threads, std::size_t stop_after = 0,
            const NameGlob* filter = nullptr, WalkOptions walk = {}) {
  Seen seen;
  testing::HelperThreads helpers;
  FileSearchOptions options;
  options.threads = threads;
  options.spawn = helpers.spawner();
  options.name_filter = filter;
  auto searcher = LineSearcher::compile(pattern);
  EXPECT_TRUE(searcher.has_value());
  Walker walker(root, std::move(walk));
  // Appends without a lock, so it relies on search_files handing on one file at a time, even with
  // helper threads.
  const std::function<bool(FileHits&)> on_file = [&](FileHits& hits) {
    // Drops the root and the slash after it, so root must not end in a slash.
    seen.names.push_back(hits.path.substr(root.size() + 1));
    seen.line_counts.push_back(hits.lines.size());
    // Returning false ends the search. The file just recorded still counts, so a stop_after of 5
    // yields five names.
    return stop_after == 0 || seen.names.size() < stop_after;
  };
  // ASSERT macros return void and cannot be used in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(search_files(walker, *searcher, on_file, options).has_value());
  return seen;
}

class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files with a match every third file, of varied sizes, in 10 directories.
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 30; ++f) {
        std::string text;
        for (int l = 0; l < (f % 7) * 40 + 1; ++l)
          text += (f % 3 == 0 && l % 5 == 0) ? "needle here\n" : "hay\n";
        t.write(fmt::format("d{}/f{:02}.txt", d, f), text);
        // The loops run in walk order because the numbers are padded: f02 sorts before f10, while
        // f2 would not. Ten files per directory match, 100 in all.
        if (f % 3 == 0) expected.push_back(fmt::format("d{}/f{:02}.txt", d, f));
      }
    t.write("d0/bad.txt", "needle \xff\n");  // not UTF-8: skipped
    t.write("d0/f00.md", "needle\n");
  }

  TempDir t;
  std::vector<std::string> expected;
};

// The filtered run also proves that d0/bad.txt is skipped for its content, since its name does
// pass the glob.
TEST_F(FileSearch, HandsFilesOnInWalkOrderWithAnyNumberOfThreads) {
  auto filter = NameGlob::compile("*.{txt,rs}", GlobSyntax{true, true});
  ASSERT_TRUE(filter.has_value());
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const Seen seen = search(t.str(), "needle", threads, 0, &*filter);
    EXPECT_EQ(seen.names, expected);
  }
  // Without the filter the markdown file comes right after d0/bad.txt's place.
  const Seen all = search(t.str(), "needle", 4);
  ASSERT_EQ(all.names.size(), expected.size() + 1);
  // f00.md sorts before f00.txt, so it leads the list.
  EXPECT_EQ(all.names[0], "d0/f00.md");
}

TEST_F(FileSearch, StopsWhenTheConsumerHasEnough) {
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    const Seen seen = search(t.str(), "needle", threads, 5);
    ASSERT_EQ(seen.names.size(), 5u);
    // No filter is given here, so names[0] is d0/f00.md and the expected list starts one place
    // later.
    EXPECT_EQ(seen.names[1], expected[0]);
  }
}

// Every file's lines, as (path, line number, start, end).
std::vector<std::tuple<std::string, std::size_t, std::size_t, std::size_t>> all_lines(
    const std::string& root, const std::string& pattern) {
  std::vector<std::tuple<std::string, std::size_t, std::size_t, std::size_t>> out;
  testing::HelperThreads helpers;
  FileSearchOptions options;
  options.threads = 4;
  options.spawn = helpers.spawner();
  auto searcher = LineSearcher::compile(pattern);
  EXPECT_TRUE(searcher.has_value());
  Walker walker(root);
  // Keeps the full path, as both runs being compared use the same root. Always returning true
  // makes the search cover the whole tree.
  const std::function<bool(FileHits&)> on_file = [&](FileHits& hits) {
    for (const MatchedLine& l : hits.lines) out.emplace_back(hits.path, l.number, l.start, l.end);
    return true;
  };
  EXPECT_TRUE(search_files(walker, *searcher, on_file, options).has_value());
  return out;
}

// Files shaped like the headers the search tools are measured on, searched
// for choices of literals (scanned for without the engine) and for the same
// choices inside a second group, which the engine searches.
TEST(FileSearchLiterals, FindsTheLinesTheEngineFindsInATreeOfHeaders) {
  TempDir t;
  const std::vector<std::string> pieces = {"template<typename _Tp, typename _Alloc = allocator<_Tp>>",
                                           "  using __alloc_traits = allocator_traits<_Alloc>;",
                                           "  std::Unique_Ptr<_Tp> _M_impl;",
                                           "#define Py_DECREF(op) _Py_DECREF(_PyObject_CAST(op))",
                                           "PyAPI_FUNC(void) PyObject_GC_Track(void *);",
                                           "/* How does the reference COUNT work? */",
                                           "      basic_string::find_first_of(const _CharT* __s) const",
                                           "  // \xe2\x84\xaaind of MA\xc5\xbfK, not ASCII",
                                           "",
                                           "\t}",
                                           "  return __n;"};
  // The fixed seed gives the same tree on every run. The generator's raw output is used with %
  // because the standard fixes that sequence, whereas the results of its distributions may differ
  // between libraries.
  std::mt19937 random(23);
  for (int f = 0; f < 40; ++f) {
    std::string text;
    // Every fourth file has CRLF line ends. Where the last line end is cut as well, as for f = 17,
    // only the \n goes and a bare \r closes the file.
    const char* end = f % 4 == 1 ? "\r\n" : "\n";
    for (int l = 0; l < 20 + f * 7; ++l) (text += pieces[random() % pieces.size()]) += end;
    if (f % 5 == 2) text.pop_back();                                   // no final line end
    if (f % 9 == 3) text += std::string(5000, 'x') + "TRAITS";         // one long line
    // The length of 14 is needed because the text starts with a zero byte, at which a C string
    // would end.
    if (f % 11 == 4) text += std::string("\0\x01 allocator\0\n", 14);  // binary, yet UTF-8
    if (f % 13 == 5) text += "\xff allocator\n";                       // not UTF-8: skipped
    t.write(fmt::format("d{}/h{:02}.h", f % 3, f), text);
  }
  const char* choices[] = {"unique_ptr|allocator|traits", "how\\ does|pyobject_gc_track",
                           "py_decref|reference|count", "basic_string|find_first_of", "kind|mask"};
  for (const char* choice : choices) {
    SCOPED_TRACE(choice);
    const auto scanned = all_lines(t.str(), fmt::format("(?i)(?:{})", choice));
    // Guards against two empty results passing as equal. For kind|mask it also proves Unicode case
    // folding: the one piece that can match spells the words with the Kelvin sign and the long s.
    EXPECT_FALSE(scanned.empty());
    // The extra group changes how the search is done but not what matches, so numbers and offsets
    // must agree for every line.
    EXPECT_EQ(scanned, all_lines(t.str(), fmt::format("(?i)(?:(?:{}))", choice)));
  }
}

// A repository whose files are handed on in batches, with ignore files at
// several levels, hidden entries and links, and one directory of a hundred
// matching files, so that a stop falls inside a directory and inside a batch.
class FileSearchInRepository : public ::testing::Test {
 protected:
  // Each ignored file contains the needle, so a rule that is not applied shows up as an extra
  // name.
  void SetUp() override {
    t.write("home/.keep");
    const std::pair<const char*, const char*> files[] = {
        {".git/config", "needle in the metadata\n"},  // never entered
        {".gitignore", "*.log\nbuild/\n"},
        {".hidden/h.txt", "needle\n"},
        {".hidden.txt", "needle\n"},
        {"a/.ignore", "skip.txt\n"},
        {"a/skip.txt", "needle\n"},
        {"a/keep.txt", "hay\nneedle\n"},
        {"a/x.log", "needle\n"},
        {"a/b/.gitignore", "!x.log\n"},
        {"a/b/x.log", "needle\n"},  // included again below a/b
        {"build/out.txt", "needle\n"},
        {"z.txt", "needle\nneedle\n"},
    };
    for (const auto& [path, text] : files) t.write(std::string("repo/") + path, text);
    t.link("repo/link.txt", "a/keep.txt");  // links are not searched
    t.link("repo/linkdir", "a");            // nor followed
    for (int f = 0; f < 100; ++f) t.write(fmt::format("repo/many/f{:03}.txt", f), "needle\n");
    // Entries are ordered by name within their directory, not by whole path: the directory .hidden
    // comes before .hidden.txt, although a slash sorts after a dot. With the hundred files and
    // z.txt the list has 105 entries.
    expected = {".hidden/h.txt", ".hidden.txt", "a/b/x.log", "a/keep.txt"};
    for (int f = 0; f < 100; ++f) expected.push_back(fmt::format("many/f{:03}.txt", f));
    expected.push_back("z.txt");
  }

  TempDir t;
  // Declared after t, whose paths these guards use. They point the home directory and git's
  // settings into the temporary tree, so that ignore rules of the machine's user cannot change the
  // expected list.
  ScopedEnv home{"HOME", t.str("home").c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", t.str("missing-config").c_str()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  std::vector<std::string> expected;
};

TEST_F(FileSearchInRepository, HandsOnTheSameFilesInWalkOrderWhereverItStops) {
  // Stops before, at and after batch and directory edges; 0 runs to the end.
  const std::size_t stops[] = {0, 1, 2, 3, 4, 5, 8, 31, 32, 33, 40, 63, 64, 65, 104, 105, 200};
  for (unsigned threads : {1u, 2u, 3u, 8u})
    for (std::size_t stop : stops) {
      SCOPED_TRACE(fmt::format("{} threads, stop after {}", threads, stop));
      const Seen seen =
          search(t.str("repo"), "needle", threads, stop, nullptr, WalkOptions{true, std::nullopt});
      // A stop beyond the end, such as 200, is cut to the 105 files there are.
      const std::size_t n = stop == 0 ? expected.size() : std::min(stop, expected.size());
      EXPECT_EQ(seen.names, std::vector<std::string>(expected.begin(), expected.begin() + n));
      if (!seen.line_counts.empty()) {
        // z.txt, the last file, has two matching lines and every other expected file has one, so
        // the count shows that lines stay with their own file.
        EXPECT_EQ(seen.line_counts.back(), n == expected.size() ? 2u : 1u);
      }
    }
}

// The size limit, links that lead inside and texts given in a file's place,
// also when helpers read the files.
TEST(FileSearchOptions, SizeLimitLinksWithinAndTextsInPlace) {
  TempDir t;
  t.write("root/small.txt", "needle\n");   // 7 bytes
  t.write("root/big.txt", "needle\n1\n");  // 9 bytes
  t.write("root/doc.bin", "\xff\xfe");
  t.write("out.txt", "needle\n");
  t.link("root/in.txt", "small.txt");
  t.link("root/out.txt", "../out.txt");
  auto searcher = LineSearcher::compile("needle");
  ASSERT_TRUE(searcher.has_value());
  for (bool links : {false, true})
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(fmt::format("links {}, {} threads", links, threads));
      testing::HelperThreads helpers;
      FileSearchOptions options;
      options.threads = threads;
      options.spawn = helpers.spawner();
      // Falls between the two sizes: small.txt with 7 bytes is searched and big.txt with 9 is not.
      options.max_file_size = 8;
      // With this set, a link is searched if its target lies inside the root. in.txt qualifies;
      // out.txt leads outside and stays out, although its target would match.
      if (links) options.links_within = t.str("root");
      // A returned text is searched in place of the file's bytes; nullopt leaves the file to be
      // read as usual. doc.bin itself is not UTF-8, so its hit can come only from here. The text
      // is 22 bytes long, so the limit of 8 does not apply to it.
      options.text_of = [](const WalkEntry& entry) -> std::optional<std::string> {
        if (entry.name().ends_with(".bin")) return "needle in the document";
        return std::nullopt;
      };
      Walker walker(t.str("root"));
      std::vector<std::string> names;
      const std::function<bool(FileHits&)> on_file = [&](FileHits& hits) {
        names.push_back(hits.path.substr(t.str("root").size() + 1));
        return true;
      };
      ASSERT_TRUE(search_files(walker, *searcher, on_file, options).has_value());
      const std::vector<std::string> with_links = {"doc.bin", "in.txt", "small.txt"};
      const std::vector<std::string> without = {"doc.bin", "small.txt"};
      EXPECT_EQ(names, links ? with_links : without);
    }
}

}  // namespace
}  // namespace qavo::file_search
