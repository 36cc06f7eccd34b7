// The walker's ignore decisions against git's own over generated trees.
//
// Each case is a directory of one repository with generated names (ASCII,
// UTF-8 of two and three bytes, an ill-formed byte, glob characters) and up
// to three generated .gitignore files, most patterns derived from names in
// the tree so that they hit. `git ls-files --others --exclude-standard`, with
// the user's and the system's configuration kept out, is the reference for
// a walk from the top, from each case and from a directory inside it.
// Seeded (QAVO_IGNORE_SEED picks another seed) and bounded; skipped without git.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_search/walk.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qavo::file_search {
namespace {

using qavo::test::ScopedEnv;
using qavo::testing::TempDir;

constexpr std::uint32_t kSeed = 20240611;
// All cases live in one repository, so git is asked once for its listing however many there are.
constexpr std::size_t kCases = 300;

// Draws from mt19937, whose sequence the standard fixes (its distributions
// differ between libraries).
class Draw {
 public:
  // One sequence feeds every choice. Adding, removing or reordering a draw changes all that is
  // generated after it, even with the same seed.
  explicit Draw(std::uint32_t seed) : rng_(seed) {}
  // n must not be zero. The remainder favours low values very slightly, which does not matter for
  // picking test data.
  std::size_t below(std::size_t n) { return rng_() % n; }
  bool percent(std::size_t p) { return below(100) < p; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::mt19937 rng_;
};

constexpr std::string_view kNames[] = {
    "a",
    "b",
    "ab",
    "abc",
    "A",
    "B1",
    "x.log",
    "y.txt",
    "a.b",
    ".env",
    ".h.c",
    "-a",
    "_b",
    "a b",
    "b ",
    "1",
    "10",
    "Z-z",
    "a,b",
    "{a}",
    "sub",
    "build",
    "\xc3\xa9",
    "\xc3\xa9"
    "a",
    "\xe6\x97\xa5\xe6\x9c\xac",
    "a\xe9",
    "[a]",
    "!n",
    "#h",
    "s*t",
    "q?",
    "back\\s",
    "t\tab",
};

// Bracket expressions for a byte `b` of a name, matching it or not.
std::string bracket_for(Draw& d, char b) {
  // A single byte, so for a name of several bytes per character the bracket holds just a fragment
  // of one.
  const std::string c(1, b);
  switch (d.below(16)) {
    case 0: return "[" + c + "x]";
    case 1: return "[!" + c + "]";
    case 2: return "[^" + c + "]";
    case 3: return "[\\" + c + "]";
    case 4: return "[]" + c + "]";
    case 5: return "[" + c + "-]";
    case 6: return "[a-z]";
    case 7: return "[!a-c-e]";
    case 8: return "[[:alpha:]]";
    case 9: return "[[:digit:][:upper:]]";
    case 10: return "[^[:lower:]]";
    case 11: return "[[:punct:]]";
    case 12: return "[[:space:][:blank:]]";
    case 13: return "[[:alnum:][:xdigit:]]";
    case 14: return d.percent(50) ? "[[:print:]]" : "[![:graph:]]";
    // Reached for 15 only. The range covers every byte with the high bit set; the other choice is
    // a class name that does not exist.
    default: return d.percent(80) ? "[[:cntrl:]\x80-\xff]" : "[[:bogus:]]";
  }
}

// A name pattern that often still matches `name`, byte by byte.
std::string mutate(Draw& d, std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char b = name[i];
    const std::size_t r = d.below(100);
    // The limits add up: 8 in 100 bytes become '?', 6 a star, 8 a bracket, and the rest are kept,
    // some with a backslash.
    if (r < 8) {
      out += '?';
    } else if (r < 14) {
      out += d.percent(85) ? "*" : "**";
      // The star replaces this byte and up to two more. With "abc" and a draw of 2 at the first
      // byte, the result is "*". Stepping past the end just ends the loop.
      i += d.below(3);
    } else if (r < 22) {
      out += bracket_for(d, b);
    } else if ((b == '*' || b == '?' || b == '[' || b == '\\' || b == ' ') && d.percent(50)) {
      // Half of the special bytes are escaped and so stay literal; the other half are copied bare
      // and act as pattern syntax.
      out += '\\';
      out += b;
    } else {
      out += b;
    }
  }
  return out;
}

// Valid and malformed fragments mixed on purpose, as git's reading of broken patterns has to be
// met too. "/" is listed twice to be drawn more often.
constexpr std::string_view kPieces[] = {
    "*",           "**",          "?",         "??",   "a",     "b",     "ab",   ".log",
    "\xc3\xa9",    "[ab]",        "[!a]",      "[^b]", "[a-c]", "[z-a]", "[]a]", "[\xc3\xa9]",
    "[",           "\\",          "\\*",       "\\ ",  "\\[a]", "/",     "/",    "**/",
    "/**",         "***/",        "/**/",      "!",    "#",     " ",     "[a-]", "[[:upper:]]",
    "[[:punct:]]", "[[:bogus:]]", "[[:digit]", "\\/",  "[a/b]",
};

std::string random_pattern(Draw& d) {
  std::string out;
  for (std::size_t n = 1 + d.below(5); n > 0; --n) out += d.pick(kPieces);
  return out;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The bound includes the end, so an empty path or a trailing '/' gives a last, empty component.
  // "a/b" gives "a" and "b", then start is 4 and the loop stops. The views point into the caller's
  // string.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A pattern made from an entry below the ignore file's directory.
std::string derived_pattern(Draw& d, std::string_view rel, bool is_dir) {
  const auto comps = components(rel);
  std::vector<std::string> parts;
  // components() returns at least one item, so this cannot wrap below zero.
  std::size_t first = comps.size() - 1;  // name only
  std::string lead;
  switch (d.below(5)) {
    case 0: first = 0, lead = "/"; break;
    case 1: first = d.below(comps.size()), lead = d.percent(50) ? "**/" : "***/"; break;
    // Such a pattern may miss its source: "build/a" taken from "sub/build/a" is anchored at the
    // ignore file's directory.
    case 2: first = d.below(comps.size()); break;  // anchored once it holds a slash
    default: break;
  }
  for (std::size_t i = first; i < comps.size(); ++i) {
    // Only directory components are replaced by stars; the last one keeps its name or a mutation
    // of it.
    if (i + 1 < comps.size() && d.percent(20)) {
      parts.push_back(d.percent(60) ? "**" : "*");
    } else {
      parts.push_back(d.percent(60) ? mutate(d, comps[i]) : std::string(comps[i]));
    }
  }
  std::string out = lead;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (is_dir && d.percent(15)) out += "/**";
  // A trailing '/' restricts a pattern to directories, so on a file's name it is a near miss and
  // is kept rare.
  if (d.percent(is_dir ? 40 : 5)) out += "/";
  return out;
}

std::string line_for(Draw& d, const std::vector<std::pair<std::string, bool>>& entries) {
  const std::size_t r = d.below(100);
  if (r < 4) return "";
  if (r < 7) return "   ";
  if (r < 10) return "# comment";
  // Reuses r: 10 to 24 give a random pattern, 25 and up one derived from an entry. Without entries
  // there is nothing to derive from.
  std::string line = entries.empty() || r < 25 ? random_pattern(d) : [&] {
    const auto& [rel, is_dir] = entries[d.below(entries.size())];
    return derived_pattern(d, rel, is_dir);
  }();
  if (d.percent(25)) line = "!" + line;
  // Git drops plain trailing spaces but keeps one after a backslash, so both endings are tried.
  if (d.percent(8)) line += d.percent(50) ? "  " : "\\ ";
  return line;
}

std::string ignore_file_text(Draw& d, const std::vector<std::pair<std::string, bool>>& entries) {
  const bool crlf = d.percent(15);
  std::string text = d.percent(10) ? "\xef\xbb\xbf" : "";
  for (std::size_t n = 2 + d.below(6); n > 0; --n) text += line_for(d, entries) + (crlf ? "\r\n" : "\n");
  // Leaves the last line without a line break. If the text is nothing but line breaks, the search
  // gives npos, npos + 1 is 0, and the whole text is erased.
  if (d.percent(30)) text.erase(text.find_last_not_of("\r\n") + 1);
  return text;
}

struct Case {
  std::string dir;                                         // below the repository's top, "c<n>"
  // Sorted, which keeps the order of draws in generate() repeatable and puts a directory before
  // its contents.
  std::map<std::string, bool> entries;                     // path below `dir` → is a directory
  std::vector<std::pair<std::string, std::string>> rules;  // .gitignore path below `dir`, text
};

Case generate(Draw& d, std::size_t index) {
  Case c;
  c.dir = "c" + std::to_string(index);
  std::vector<std::string_view> pool;
  // A pool of six, possibly with repeats, makes names recur at several depths, so one pattern can
  // hit more than one entry.
  for (int i = 0; i < 6; ++i) pool.push_back(d.pick(kNames));
  for (std::size_t n = 6 + d.below(11); n > 0; --n) {
    std::vector<std::string_view> comps;
    for (std::size_t depth = 1 + d.below(3); depth > 0; --depth) comps.push_back(pool[d.below(pool.size())]);
    // Each component but the last a directory, the last a new file.
    std::string path;
    bool fits = true;
    for (std::size_t i = 0; i < comps.size() && fits; ++i) {
      path += (i ? "/" : "") + std::string(comps[i]);
      const auto it = c.entries.find(path);
      // An existing prefix must be a directory and the full path must be new. If "a" is a file,
      // "a/b" is given up, as is "a" when "a/b" exists.
      fits = it == c.entries.end() || (it->second && i + 1 < comps.size());
    }
    // The attempt is dropped and not repeated, so a case can have fewer files than the 6 to 16
    // attempts.
    if (!fits) continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      c.entries[path.substr(0, slash)] = true;
    c.entries[path] = false;
  }
  // The case's top always gets an ignore file; at most two directories below it get one as well.
  std::vector<std::string> homes = {""};
  for (const auto& [path, is_dir] : c.entries)
    if (is_dir && homes.size() < 3 && d.percent(30)) homes.push_back(path);
  for (const std::string& home : homes) {
    std::vector<std::pair<std::string, bool>> inside;
    for (const auto& [path, is_dir] : c.entries)
      if (home.empty() || path.starts_with(home + "/"))
        inside.emplace_back(home.empty() ? path : path.substr(home.size() + 1), is_dir);
    c.rules.emplace_back(home.empty() ? ".gitignore" : home + "/.gitignore", ignore_file_text(d, inside));
  }
  return c;
}

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not turn negative and index outside kHex.
  for (const unsigned char b : text) {
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n\n      ";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Files below `prefix` (with its '/'), relative to it.
std::set<std::string> below(const std::set<std::string>& paths, const std::string& prefix) {
  // In a sorted set the paths sharing a prefix are neighbours, so the scan can stop at the first
  // one without it.
  std::set<std::string> out;
  for (auto it = paths.lower_bound(prefix); it != paths.end() && it->starts_with(prefix); ++it)
    out.insert(it->substr(prefix.size()));
  return out;
}

struct Walked {
  std::set<std::string> files, dirs;  // relative to the root
};

Walked walk(const std::string& root) {
  Walked out;
  Walker walker(root, WalkOptions{true, std::nullopt});
  while (auto e = walker.next()) {
    // Cuts off the root and one '/', so root must be given without a trailing slash.
    const std::string rel = e->path.substr(root.size() + 1);
    if (e->kind == EntryKind::File) out.files.insert(rel);
    if (e->kind == EntryKind::Directory) out.dirs.insert(rel);
  }
  return out;
}

std::string difference(const std::set<std::string>& git, const std::set<std::string>& ours) {
  // Looks both ways; an empty result means the sets are equal, and the callers test for just that.
  std::string out;
  for (const std::string& p : git)
    if (!ours.contains(p)) out += "\n    only git lists  " + escaped(p);
  for (const std::string& p : ours)
    if (!git.contains(p)) out += "\n    only walk lists " + escaped(p);
  return out;
}

TEST(IgnoreRulesAgainstGit, DecideAsGitOverGeneratedTrees) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  std::uint32_t seed = kSeed;
  // Text that is no number gives seed 0, as strtoul does.
  if (const char* s = std::getenv("QAVO_IGNORE_SEED"))
    seed = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QAVO_IGNORE_SEED reruns one)");

  TempDir t;
  t.mkdir("home");
  const std::string repo = t.str("repo");
  // The directory is empty, so no personal ignore file is found there. The guards last to the end
  // of the test and cover git's runs and the walks in this process.
  ScopedEnv home{"HOME", t.str("home").c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", t.str("home").c_str()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", std::nullopt};
  // A GIT_DIR or similar variable inherited from the caller would point git at another repository.
  const std::string git = "cd '" + repo + "' && env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE git ";
  ASSERT_EQ(std::system(("mkdir -p '" + repo + "' && " + git + "init -q . 2>/dev/null").c_str()), 0);

  // Shared by all cases, so a case can only be reproduced by generating those before it from the
  // same seed.
  Draw d(seed);
  std::vector<Case> cases;
  for (std::size_t i = 0; i < kCases; ++i) {
    cases.push_back(generate(d, i));
    const Case& c = cases.back();
    for (const auto& [path, is_dir] : c.entries)
      is_dir ? t.mkdir("repo/" + c.dir + "/" + path) : t.write("repo/" + c.dir + "/" + path);
    for (const auto& [path, text] : c.rules) t.write("repo/" + c.dir + "/" + path, text);
  }

  // With -z the names come raw and ended by NUL, where git would otherwise quote unusual bytes.
  // Nothing is ever added to the index, so every file counts as untracked. The listing goes
  // outside the repository to stay out of itself.
  ASSERT_EQ(
      std::system((git + "ls-files -z --others --exclude-standard > '" + t.str("listing") + "'").c_str()), 0);
  std::set<std::string> listed;
  const std::string listing = t.read("listing");
  for (std::size_t start = 0; start < listing.size();) {
    const std::size_t nul = listing.find('\0', start);
    listed.insert(listing.substr(start, nul - start));
    start = nul == std::string::npos ? listing.size() : nul + 1;
  }
  // Guards against a comparison with nothing, which would say little about the rules.
  ASSERT_FALSE(listed.empty());

  const Walked top = walk(repo);
  EXPECT_EQ(below(top.files, ".git/"), std::set<std::string>{}) << "the walk entered .git";
  std::size_t failed = 0;
  for (const Case& c : cases) {
    const std::string prefix = c.dir + "/";
    const std::set<std::string> expected = below(listed, prefix);
    std::string report;
    if (const auto diff = difference(expected, below(top.files, prefix)); !diff.empty())
      report += "\n  walked from the top:" + diff;
    // Starting here must give the same files as starting at the top, though the root is now the
    // case's directory.
    if (const auto diff = difference(expected, walk(repo + "/" + c.dir).files); !diff.empty())
      report += "\n  walked from " + c.dir + ":" + diff;
    // A directory the walk keeps, walked as a root of its own below the case's ignore files.
    for (const std::string& dir : below(top.dirs, prefix)) {
      // Only direct children of the case qualify, and the break below limits this to one extra
      // walk per case.
      if (dir.find('/') != std::string::npos) continue;
      const auto diff = difference(below(expected, dir + "/"), walk(repo + "/" + prefix + dir).files);
      if (!diff.empty()) report += "\n  walked from " + prefix + escaped(dir) + ":" + diff;
      break;
    }
    if (report.empty()) continue;
    // Beyond five, failing cases are only counted, which keeps the output readable; the total is
    // checked at the end.
    if (++failed > 5) continue;
    std::string rules;
    for (const auto& [path, text] : c.rules) rules += "\n  " + path + ":\n      " + escaped(text);
    // Does not end the test, so the remaining cases are still compared.
    ADD_FAILURE() << "case " << c.dir << rules << report;
  }
  EXPECT_EQ(failed, 0u) << failed << " of " << kCases << " cases differ from git";
}

}  // namespace
}  // namespace qavo::file_search
