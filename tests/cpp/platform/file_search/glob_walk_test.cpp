#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "helper_threads.hpp"
#include "platform/file_search/glob_walk.hpp"
#include "support/temp_dir.hpp"
#include "support/without_root_access.hpp"

namespace qavo::file_search {
namespace {

using qavo::testing::TempDir;

// The walk with several threads, which must give what one thread gives, in
// the same order.
GlobWalkResult walk_with_threads(const std::string& base, const PathGlob& glob, const std::string& confine) {
  auto one = glob_walk(base, glob, confine);
  for (unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    testing::HelperThreads helpers;
    const auto several = glob_walk(base, glob, confine, GlobWalkOptions{threads, helpers.spawner()});
    EXPECT_EQ(several.paths, one.paths);
    EXPECT_EQ(several.errors, one.errors);
  }
  return one;
}

// The sorted matches of `pattern` below root/base, relative to the root.
std::vector<std::string> matches(const TempDir& t, const std::string& base, const std::string& pattern,
                                 const std::string& confine = "") {
  auto glob = PathGlob::compile(pattern);
  EXPECT_TRUE(glob.has_value()) << pattern;
  if (!glob) return {};
  auto found = walk_with_threads(t.str(base), *glob, confine);
  EXPECT_TRUE(found.errors.empty());
  std::vector<std::string> out;
  const std::string prefix = t.str() + "/";
  for (std::string& p : found.paths) out.push_back(p.starts_with(prefix) ? p.substr(prefix.size()) : p);
  std::sort(out.begin(), out.end());
  return out;
}

using Paths = std::vector<std::string>;

TEST(GlobWalk, FindsFilesAndDirectoriesThePatternReaches) {
  TempDir t;
  for (const char* f : {"ws/src/main.rs", "ws/src/lib/util.rs", "ws/src/lib/x.txt", "ws/Top.rs",
                        "ws/.hidden.rs", "ws/docs/a.md", "ws/docs/b.md"})
    t.write(f);
  const struct {
    const char* pattern;
    Paths expected;
  } cases[] = {
      {"**/*.rs", {"ws/.hidden.rs", "ws/Top.rs", "ws/src/lib/util.rs", "ws/src/main.rs"}},
      {"src/**/*.rs", {"ws/src/lib/util.rs", "ws/src/main.rs"}},
      {"*", {"ws/.hidden.rs", "ws/Top.rs", "ws/docs", "ws/src"}},
      {"src/*", {"ws/src/lib", "ws/src/main.rs"}},
      {"src/**", {"ws/src/lib", "ws/src/lib/util.rs", "ws/src/lib/x.txt", "ws/src/main.rs"}},
      {"docs/[a].md", {"ws/docs/a.md"}},
      {"docs/[!a].md", {"ws/docs/b.md"}},
      {"docs/a.md", {"ws/docs/a.md"}},
      {"docs/none.md", {}},
      {"nowhere/*.md", {}},
      {"src/./main.rs", {"ws/src/./main.rs"}},
      {"{a,b}.md", {}},  // braces are characters here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(matches(t, "ws", c.pattern), c.expected);
  }
}

TEST(GlobWalk, NeverMatchesOrEntersAGitDirectory) {
  TempDir t;
  for (const char* f : {"ws/.git/config", "ws/sub/.git/HEAD", "ws/wt/.git", "ws/.gitignore"}) t.write(f);
  t.link("ws/alias/.git", "../.git");  // a link of that name is a name, never a way in
  const struct {
    const char* pattern;
    Paths expected;
  } cases[] = {
      {"**", {"ws/.gitignore", "ws/alias", "ws/alias/.git", "ws/sub", "ws/wt", "ws/wt/.git"}},
      {"**/.git", {"ws/alias/.git", "ws/wt/.git"}},
      {".git", {}},
      {".git/config", {}},
      {".git/*", {}},
      {"*/.git/*", {}},
      {"sub/.git/HEAD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(matches(t, "ws", c.pattern, t.str("ws")), c.expected);
  }
}

TEST(GlobWalk, FollowsLinksOnlyInsideTheConfinementAndNeverInACycle) {
  TempDir t;
  t.write("ws/real/a.rs");
  t.write("outside/secret.rs");
  t.link("ws/inside", "real");
  t.link("ws/real/up", "..");         // a cycle
  t.link("ws/escape", "../outside");  // out of the workspace
  const std::string confine = t.str("ws");
  EXPECT_EQ(matches(t, "ws", "**/*.rs", confine), (Paths{"ws/inside/a.rs", "ws/real/a.rs"}));
  // The links themselves are names in the tree and match as such.
  EXPECT_EQ(matches(t, "ws", "*", confine), (Paths{"ws/escape", "ws/inside", "ws/real"}));
  EXPECT_TRUE(matches(t, "ws", "escape/*", confine).empty());
  EXPECT_TRUE(matches(t, "ws", "../outside/*", confine).empty());
  // Through a link to the top and up again.
  t.link("ws/top", ".");
  EXPECT_TRUE(matches(t, "ws", "top/../outside/*", confine).empty());
  // Without a confinement the base's own real path holds.
  EXPECT_TRUE(matches(t, "ws", "escape/*").empty());
}

TEST(GlobWalk, GivesTheSameOrderWithAnyNumberOfThreads) {
  // Wide and deep enough that directories are handed between threads at
  // every level, with links back up, across and out, and git directories.
  TempDir t;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) {
      for (int f = 0; f < 3; ++f) t.write(fmt::format("ws/d{}/e{}/f{}.rs", a, b, f));
      t.write(fmt::format("ws/d{}/e{}.rs", a, b));  // sorts between directories and their contents
    }
  t.write("ws/d0/.git/x.rs");
  t.link("ws/d1/up", "..");
  t.link("ws/d2/across", "../d3");
  t.link("ws/d4/out", "/usr");
  const char* patterns[] = {"**", "**/*.rs", "*/e*/*", "**/e1/**", "d*/up", "**/across/*"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    auto glob = PathGlob::compile(pattern);
    ASSERT_TRUE(glob.has_value());
    EXPECT_FALSE(walk_with_threads(t.str("ws"), *glob, t.str("ws")).paths.empty());
  }
}

TEST(GlobWalk, ReportsDirectoriesItCannotRead) {
  if (qavo::testing::rerun_without_root_access()) return;
  TempDir t;
  t.write("ws/locked/a.rs");
  std::filesystem::permissions(t.path() / "ws/locked", std::filesystem::perms::none);
  auto glob = PathGlob::compile("**/*.rs");
  auto found = walk_with_threads(t.str("ws"), *glob, "");
  std::filesystem::permissions(t.path() / "ws/locked", std::filesystem::perms::owner_all);
  EXPECT_TRUE(found.paths.empty());
  ASSERT_EQ(found.errors.size(), 1u);
  EXPECT_NE(found.errors[0].find("Permission denied (os error 13)"), std::string::npos);
}

}  // namespace
}  // namespace qavo::file_search
