// Where opening a path leads, over a small tree of files, directories and
// links: the one resolution the tools, the permission rules and the hooks
// share.
#include "platform/fs/resolve.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qavo::fs {
namespace {

TEST(OpenedPath, FollowsEveryLinkAndTellsWhatIsMissing) {
  testing::TempDir dir;
  dir.write("real/file");
  dir.link("to_real", "real");       // a directory link
  dir.link("real/up", "..");         // ".." after a link leads from its target
  dir.link("dangling", "real/new");  // a final link that dangles
  dir.link("far", "/proc/self/root" + dir.str("real/file"));
  dir.link("chain", "to_real/../dangling");
  struct Case {
    std::string path;
    std::string leads_to;  // relative to the directory
    int missing;           // errno, 0 when it exists
    bool parent_exists;
  };
  const Case cases[] = {
      {"real/file", "real/file", 0, true},
      {"to_real/file", "real/file", 0, true},
      {"to_real/up/to_real/file/", "real/file", 0, true},
      {"dangling", "real/new", ENOENT, true},
      {"chain", "real/new", ENOENT, true},
      {"far", "real/file", 0, true},
      {"to_real/new/deeper/x", "real/new/deeper/x", ENOENT, false},
      {"real/file/x", "real/file/x", ENOTDIR, false},
      // The system finds no "none" to leave by "..": missing, though the
      // name it spells is there.
      {"to_real/none/../file", "real/file", ENOENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = opened_path(dir / c.path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->path, dir / c.leads_to);
    EXPECT_EQ(opened->missing.value(), c.missing);
    EXPECT_EQ(opened->parent_exists, c.parent_exists);
  }
}

TEST(OpenedPath, ALoopOfLinksFails) {
  testing::TempDir dir;
  dir.link("a", "b");
  dir.link("b", "a");
  dir.link("self", "self");
  for (const char* name : {"a", "self", "a/x"}) {
    const auto opened = opened_path(dir / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().value(), ELOOP) << name;
  }
}

}  // namespace
}  // namespace qavo::fs
