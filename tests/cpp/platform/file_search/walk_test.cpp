/*
 * Builds small trees in temporary directories, walks them and compares what comes out with
 * hand-written lists. Two helpers drain a walk: one keeps order and kind, so both are part of the
 * comparison; the other turns ignore files on, keeps regular files and returns a set, so order
 * plays no part. The tests of ignore rules share a fixture that points HOME and git's
 * configuration variables into the temporary tree, which keeps the settings of the machine running
 * them out of the results.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_search/walk.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace qavo::file_search {
namespace {

using qavo::test::ScopedEnv;
using qavo::testing::TempDir;

// Every entry of a walk as (path below `root`, kind).
std::vector<std::pair<std::string, EntryKind>> walk_all(const std::string& root, WalkOptions options = {}) {
  std::vector<std::pair<std::string, EntryKind>> out;
  Walker walker(root, std::move(options));
  // An empty optional ends the walk, so a root that yields nothing simply gives an empty vector.
  while (auto e = walker.next()) {
    EXPECT_EQ(e->path.substr(0, root.size()), root);
    // Cuts the root and the separator after it: with root "/tmp/x", the path "/tmp/x/b/z.txt"
    // becomes "b/z.txt". The root must therefore come without a trailing slash. An entry for the
    // root itself becomes "", since substr would throw past the end.
    out.emplace_back(e->path.size() > root.size() ? e->path.substr(root.size() + 1) : "", e->kind);
  }
  return out;
}

// The files a walk honouring ignore files yields, below `root`.
std::set<std::string> walked_files(const std::string& root) {
  std::set<std::string> files;
  for (auto& [path, kind] : walk_all(root, WalkOptions{true, std::nullopt}))
    if (kind == EntryKind::File) files.insert(path);
  return files;
}

TEST(Walker, WalksInNameOrderWithoutFollowingLinks) {
  TempDir t;
  t.write("b/z.txt");
  t.write("a.txt");
  t.write(".hidden");
  t.write("B.txt");
  t.link("b/loop", "..");  // a cycle back to the root
  t.link("to_b", "b");     // a link to a directory inside
  t.link("out", "/usr");   // a link out of the tree
  t.link("dangling", "missing");
  // Names compare by byte, so "." sorts before "B" and "B" before "a". A directory comes just
  // before its own contents, which is why "b/z.txt" precedes "dangling".
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {".hidden", EntryKind::File},     {"B.txt", EntryKind::File},     {"a.txt", EntryKind::File},
      {"b", EntryKind::Directory},      {"b/loop", EntryKind::Symlink}, {"b/z.txt", EntryKind::File},
      {"dangling", EntryKind::Symlink}, {"out", EntryKind::Symlink},    {"to_b", EntryKind::Symlink},
  };
  EXPECT_EQ(walk_all(t.str()), expected);
}

TEST(Walker, NeverEntersAGitDirectory) {
  TempDir t;
  t.write("ws/.git/config", "[core]\n\trepositoryformatversion = 0\n");
  t.write("ws/sub/.git/HEAD");
  t.write("ws/wt/.git", "gitdir: /elsewhere\n");  // a worktree's pointer is a hidden file
  t.write("ws/.github/ci.yml");
  t.write("ws/.git-blame-ignore-revs");
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {".git-blame-ignore-revs", EntryKind::File},
      {".github", EntryKind::Directory},
      {".github/ci.yml", EntryKind::File},
      {"sub", EntryKind::Directory},
      {"wt", EntryKind::Directory},
      {"wt/.git", EntryKind::File},
  };
  // The skip must not depend on the option for ignore files, so both settings expect the same
  // list.
  for (const bool honour : {false, true}) {
    SCOPED_TRACE(honour);
    EXPECT_EQ(walk_all(t.str("ws"), WalkOptions{honour, std::nullopt}), expected);
  }
  // Only a root named so is walked, as the caller asked.
  EXPECT_EQ(walk_all(t.str("ws/.git")).size(), 1u);
}

TEST(Walker, HandsOutEntriesThatOpenWithoutFollowingLinks) {
  TempDir t;
  t.write("d/f.txt", "content");
  t.link("d/l.txt", "f.txt");
  Walker walker(t.str("d"));
  std::vector<std::string> opened;
  while (auto e = walker.next()) {
    EXPECT_EQ(e->depth, 1u);
    // The target of "l.txt" exists beside it, so an open that followed links would succeed and add
    // a second name.
    if (open_file(*e)) opened.emplace_back(e->name());
  }
  EXPECT_EQ(opened, std::vector<std::string>{"f.txt"});
}

TEST(Walker, TakesARootFileOrARootLinkInsideItsConfinement) {
  TempDir t;
  t.write("ws/f.txt", "x");
  t.write("ws/dir/g.txt", "y");
  t.write("outside/secret.txt", "s");
  t.link("ws/in", "dir");
  t.link("ws/away", "../outside");

  Walker file(t.str("ws/f.txt"));
  // A file as root is its own only entry, at depth 0, whereas the children of a root directory
  // start at depth 1.
  auto only = file.next();
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->depth, 0u);
  EXPECT_EQ(only->name(), "f.txt");
  EXPECT_TRUE(open_file(*only).has_value());
  EXPECT_FALSE(file.next().has_value());

  const WalkOptions confined{false, t.str("ws")};
  EXPECT_EQ(walk_all(t.str("ws/in"), confined).size(), 1u);
  // A root link leading outside the confinement ends as an empty walk, just like the missing root
  // below.
  EXPECT_TRUE(walk_all(t.str("ws/away"), confined).empty());
  EXPECT_EQ(walk_all(t.str("ws/away")).size(), 1u);  // no confinement asked
  EXPECT_TRUE(walk_all(t.str("ws/missing")).empty());
}

class WalkerIgnoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("home/.keep");
    t.write("gitconfig", "[core]\n\texcludesFile = " + t.str("global_ignore") + "\n");
    t.write("global_ignore", "global.txt\n");
  }

  // Declared before the guards because their initialisers call t.str(). Members are destroyed in
  // reverse, so the guards go before the directory their paths point into.
  TempDir t;
  ScopedEnv home{"HOME", t.str("home").c_str()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", t.str("gitconfig").c_str()};
  ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(WalkerIgnoreFiles, HonoursEachSourceInsideARepository) {
  t.write("repo/.git/HEAD", "ref: refs/heads/main\n");
  t.write("repo/.git/info/exclude", "excluded.txt\n");
  t.write("repo/.gitignore", "*.log\n!keep.log\nbuild/\n/anchored.txt\n");
  t.write("repo/.ignore", "!forced.log\n");
  for (const char* f : {"a.log", "keep.log", "forced.log", "anchored.txt", "excluded.txt", "global.txt",
                        "local.txt", "build/out.txt", "sub/anchored.txt", "sub/local.txt", "sub/deep/b.log",
                        "nested/a.log", "nested/global.txt", ".env"})
    t.write(std::string("repo/") + f);
  t.write("repo/sub/.gitignore", "local.txt\n");
  t.write("repo/nested/.git/HEAD", "x\n");

  // "/anchored.txt" holds only beside its .gitignore, so the copy in "sub" stays, while "*.log"
  // reaches down to "sub/deep/b.log". The nested repository still loses "global.txt", as the
  // global file applies there too.
  const std::set<std::string> expected = {
      ".env",         ".gitignore", ".ignore",
      "forced.log",  // .ignore outranks .gitignore
      "keep.log",     "local.txt",  "sub/.gitignore", "sub/anchored.txt",
      "nested/a.log",  // a nested repository does not take the outer .gitignore
  };
  EXPECT_EQ(walked_files(t.str("repo")), expected);
}

TEST_F(WalkerIgnoreFiles, AppliesGitIgnoreFilesOnlyInsideARepository) {
  t.write("plain/.gitignore", "*.log\n");
  t.write("plain/.ignore", "*.tmp\n");
  t.write("plain/a.log");
  t.write("plain/a.tmp");
  t.write("plain/global.txt");
  EXPECT_EQ(walked_files(t.str("plain")),
            (std::set<std::string>{".gitignore", ".ignore", "a.log", "global.txt"}));
}

TEST_F(WalkerIgnoreFiles, TakesTheRulesOfParentDirectories) {
  t.mkdir("repo/.git");
  t.write("repo/.gitignore", "*.log\n/sub/only.txt\n");
  t.write("repo/.ignore", "*.tmp\n");
  t.write("repo/.git/info/exclude", "sub/excluded.txt\n");
  for (const char* f : {"x.log", "x.tmp", "only.txt", "excluded.txt", "global.txt", "kept.txt"})
    t.write(std::string("repo/sub/") + f);
  // Each dropped file tests a different parent source. "/sub/only.txt" and "sub/excluded.txt"
  // match only if paths are taken relative to "repo", not to the walk's root.
  EXPECT_EQ(walked_files(t.str("repo/sub")), (std::set<std::string>{"kept.txt"}));
}

TEST_F(WalkerIgnoreFiles, FindsTheDefaultGlobalFileWithoutConfiguration) {
  // Overrides the fixture's value for this test with a file that does not exist, so no
  // excludesFile setting is found and git's default, git/ignore below XDG_CONFIG_HOME, has to
  // apply.
  ScopedEnv no_global{"GIT_CONFIG_GLOBAL", t.str("missing-config").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", t.str("xdg").c_str()};
  t.write("xdg/git/ignore", "*.bak\n");
  t.mkdir("repo/.git");
  t.write("repo/a.bak");
  t.write("repo/a.txt");
  EXPECT_EQ(walked_files(t.str("repo")), (std::set<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace qavo::file_search
