// Confinement of path arguments to the workspace, on real directories with
// links inside and outside, and the link-proof file access of the tools.
#include "tools/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_workspace.hpp"
#include "tools/tool_context.hpp"

namespace qavo::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;

// ws/file.txt, ws/sub/, outside/secret.txt, the sibling ws2/x.txt and links
// in the workspace pointing in and out.
class PathFixture : public ::testing::Test {
 protected:
  PathFixture() {
    t.write("ws/file.txt", "inside");
    t.write("ws/sub/deep.txt", "deep");
    t.write("outside/secret.txt", "secret");
    // Shares its leading text with ws, so a check that compared plain strings instead of whole
    // components would let it through.
    t.write("ws2/x.txt", "sibling");
    t.link("ws/link_in", t.ws / "file.txt");
    t.link("ws/link_out", t.path() / "outside/secret.txt");
    // A relative target is resolved from the directory that holds the link, so this one reaches
    // outside/secret.txt beside ws.
    t.link("ws/rel_link_out", "../outside/secret.txt");
    t.link("ws/dir_out", t.path() / "outside");
    // The target is never created by the fixture, so resolving the link depends on whether the
    // resolver accepts a missing file.
    t.link("ws/dangling_out", t.path() / "outside/new.txt");
    t.link("ws/dangling_in", "sub/new.txt");
    t.link("ws/chain", "link_out");
  }
  TempWorkspace t;
};

struct Case {
  std::string path;    // "@" stands for the root directory
  std::string expect;  // a path below root, or the failure text
  bool ok;
};

// Replaces the first "@" only and leaves a string without one as it is. With root /tmp/r,
// "@/ws/file.txt" becomes "/tmp/r/ws/file.txt".
std::string expand(const std::string& s, const fs::path& root) {
  std::string out = s;
  if (auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, root.string());
  return out;
}

// Runs each case through `resolve` and compares the path or the failure text.
template <class Resolve>
void check_cases(const TempWorkspace& t, Resolve resolve, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolve(t.ws, expand(c.path, t.path()));
    if (c.ok) {
      // A failed ASSERT returns from check_cases, so the remaining cases are skipped; a failed
      // EXPECT lets them run.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, fs::path(expand(c.expect, t.path())));
    } else {
      ASSERT_FALSE(got) << *got;
      // The expected text is expanded as well, because the message quotes the path as the caller
      // gave it.
      EXPECT_EQ(got.error(), expand(c.expect, t.path()));
    }
  }
}

// The whole path must exist, and that is settled before confinement: "../missing.txt" and
// "dangling_out" report a missing file, not an escape. "chain" passes through link_out and is
// refused for where it ends. The length 10 in the last case keeps the NUL and the "x" after the 8
// characters of "file.txt".
TEST_F(PathFixture, ResolvePath) {
  const std::vector<Case> cases = {
      {"file.txt", "@/ws/file.txt", true},
      {".", "@/ws", true},
      {"@/ws/file.txt", "@/ws/file.txt", true},
      {"sub/../file.txt", "@/ws/file.txt", true},
      {"link_in", "@/ws/file.txt", true},
      {"../outside/secret.txt", "Path escapes workspace: ../outside/secret.txt", false},
      {"../missing.txt", "Failed to resolve path: No such file or directory (os error 2)", false},
      {"file.txt/x", "Failed to resolve path: Not a directory (os error 20)", false},
      {"@/outside/secret.txt", "Path escapes workspace: @/outside/secret.txt", false},
      {"../ws2/x.txt", "Path escapes workspace: ../ws2/x.txt", false},
      {"link_out", "Path escapes workspace: link_out", false},
      {"rel_link_out", "Path escapes workspace: rel_link_out", false},
      {"chain", "Path escapes workspace: chain", false},
      {"dir_out/secret.txt", "Path escapes workspace: dir_out/secret.txt", false},
      {"dangling_out", "Failed to resolve path: No such file or directory (os error 2)", false},
      // The system would stop at the NUL and resolve "file.txt".
      {std::string("file.txt\0x", 10),
       R"(Failed to resolve path: path must not contain a NUL character: "file.txt\u{0}x")", false},
  };
  check_cases(t, resolve_path, cases);
}

// Only the parent has to exist here, so "new.txt" passes and "nodir/new.txt" does not. "sub/.." is
// refused because it ends in no file name. A dangling link is followed to its missing target, so
// "dangling_out" is now an escape, where resolve_path reports a missing file.
TEST_F(PathFixture, ResolvePathForWrite) {
  const std::string invalid = "Invalid path or parent directory doesn't exist: ";
  const std::vector<Case> cases = {
      {"new.txt", "@/ws/new.txt", true},
      {"sub/new.txt", "@/ws/sub/new.txt", true},
      {"sub/", "@/ws/sub", true},
      {"@/ws/new.txt", "@/ws/new.txt", true},
      {"link_in", "@/ws/file.txt", true},         // a final link inside is followed
      {"dangling_in", "@/ws/sub/new.txt", true},  // also when its target is yet to be made
      {"nodir/new.txt", invalid + "nodir/new.txt", false},
      {"sub/..", invalid + "sub/..", false},
      {"@/outside/new.txt", "Path escapes workspace: @/outside/new.txt", false},
      {"../ws2/new.txt", "Path escapes workspace: ../ws2/new.txt", false},
      {"link_out", "Path escapes workspace: link_out", false},
      {"rel_link_out", "Path escapes workspace: rel_link_out", false},
      {"dangling_out", "Path escapes workspace: dangling_out", false},
      {"chain", "Path escapes workspace: chain", false},
      {"dir_out/new.txt", "Path escapes workspace: dir_out/new.txt", false},
      {std::string("new.txt\0x", 9),
       R"(Failed to resolve parent: path must not contain a NUL character: "new.txt\u{0}x")", false},
  };
  check_cases(t, resolve_path_for_write, cases);
}

// Each link names the other, so following them never reaches a file; the resolver must give up
// with an error instead of going round forever.
TEST_F(PathFixture, LinkLoopIsRefused) {
  t.link("ws/loop_a", "loop_b");
  t.link("ws/loop_b", "loop_a");
  EXPECT_EQ(resolve_path_for_write(t.ws, "loop_a").error(),
            "Failed to resolve parent: Too many levels of symbolic links (os error 40)");
}

TEST_F(PathFixture, ContextCanonicalisesItsWorkspace) {
  t.link("ws_link", t.ws);
  EXPECT_EQ(ToolContext(t.path() / "ws_link").workspace, t.ws);
  EXPECT_EQ(ToolContext(t.ws / ".").workspace, t.ws);
  // A workspace that cannot be resolved is kept as given, and the constructor does not fail.
  EXPECT_EQ(ToolContext(t.path() / "missing").workspace, t.path() / "missing");

  const ToolContext ctx(t.ws);
  EXPECT_EQ(*ctx.resolve_path("sub/deep.txt"), t.ws / "sub/deep.txt");
  EXPECT_EQ(ctx.resolve_path("link_out").error().message(), "Path escapes workspace: link_out");
}

// The race the helpers guard against: the path passed the check, then a
// component was swapped for a link before the open.
TEST_F(PathFixture, WriteCannotBeRedirectedAfterTheCheck) {
  // victim.txt does not exist yet, so the check passes; the link is planted only afterwards.
  auto target = resolve_path_for_write(t.ws, "victim.txt");
  ASSERT_TRUE(target);
  t.link("ws/victim.txt", t.path() / "outside/secret.txt");
  auto written = write_file_in_workspace(t.ws, *target, "overwritten");
  ASSERT_FALSE(written);
  // The open itself refuses a link as the last component, whatever the earlier check said.
  EXPECT_EQ(written.error().to_string(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(t.read("outside/secret.txt"), "secret");

  // A parent directory swapped for a link to a directory outside.
  fs::create_directory(t.ws / "swap");
  auto nested = resolve_path_for_write(t.ws, "swap/new.txt");
  ASSERT_TRUE(nested);
  // fs::remove deletes a directory only when it is empty, as this one is; the name must be free
  // before the link can take it.
  fs::remove(t.ws / "swap");
  t.link("ws/swap", t.path() / "outside");
  EXPECT_FALSE(write_file_in_workspace(t.ws, *nested, "x"));
  EXPECT_FALSE(create_dirs_in_workspace(t.ws, t.ws / "swap/made"));
  // A refusal is not enough: nothing may have been created through the link before the call
  // failed.
  EXPECT_FALSE(fs::exists(t.path() / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(t.path() / "outside/made"));

  // Reads are held to the same walk.
  EXPECT_FALSE(read_file_in_workspace(t.ws, t.ws / "link_out"));
  // link_out is a link in the last place, dir_out one in the middle of the path; both must stop
  // the walk.
  EXPECT_FALSE(read_file_in_workspace(t.ws, t.ws / "dir_out/secret.txt"));

  // So is the directory that ls lists, also when the swapped one is last.
  fs::create_directory(t.ws / "listed");
  auto listed = resolve_path(t.ws, "listed");
  ASSERT_TRUE(listed);
  fs::remove(t.ws / "listed");
  t.link("ws/listed", t.path() / "outside");
  auto opened = open_dir_in_workspace(t.ws, *listed);
  ASSERT_FALSE(opened);
  // The same swap gives another error than for a file: opened as a directory, an unfollowed link
  // is simply not a directory.
  EXPECT_EQ(opened.error().to_string(), "Not a directory (os error 20)");
  EXPECT_FALSE(open_dir_in_workspace(t.ws, t.ws / "dir_out"));
  EXPECT_TRUE(open_dir_in_workspace(t.ws, t.ws / "sub"));
  // The workspace itself leaves no components to walk and still opens.
  EXPECT_TRUE(open_dir_in_workspace(t.ws, t.ws));
}

TEST_F(PathFixture, HelpersWorkInsideTheWorkspace) {
  ASSERT_TRUE(create_dirs_in_workspace(t.ws, t.ws / "a/b/c"));
  ASSERT_TRUE(create_dirs_in_workspace(t.ws, t.ws / "a/b"));  // existing is fine
  ASSERT_TRUE(write_file_in_workspace(t.ws, t.ws / "a/b/c/f.txt", "first version"));
  ASSERT_TRUE(write_file_in_workspace(t.ws, t.ws / "a/b/c/f.txt", "second"));  // truncates
  // "second" is shorter than "first version", so without truncation the file would read
  // "secondversion".
  EXPECT_EQ(*read_file_in_workspace(t.ws, t.ws / "a/b/c/f.txt"), "second");

  EXPECT_EQ(read_file_in_workspace(t.ws, t.ws / "sub").error().to_string(), "Is a directory (os error 21)");
  // No link is involved here: a path that does not lie below the workspace is refused outright.
  EXPECT_FALSE(write_file_in_workspace(t.ws, t.path() / "outside/secret.txt", "x"));
  EXPECT_FALSE(create_dirs_in_workspace(t.ws, t.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
}

// The walk takes the components after the workspace's however the
// workspace ends: plain, with "/" or "//".
TEST_F(PathFixture, HelpersTakeTheWorkspaceWithATrailingSeparator) {
  t.write("ws/a/f.txt", "text");
  // Iterating "/ws/" as a path yields an empty component at the end, which "/ws/a/f.txt" does not
  // have in that place. A plain component-by-component match would therefore reject files that are
  // inside.
  for (const fs::path& ws : {t.ws, fs::path(t.ws.string() + "/"), fs::path(t.ws.string() + "//")}) {
    SCOPED_TRACE(ws.string());
    EXPECT_EQ(*read_file_in_workspace(ws, t.ws / "a/f.txt"), "text");
    EXPECT_EQ(*read_file_in_workspace(ws, fs::path(t.ws.string() + "//a//f.txt")), "text");
    EXPECT_EQ(read_file_in_workspace(ws, t.ws).error().to_string(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file_in_workspace(ws, t.ws / "a").error().to_string(), "Is a directory (os error 21)");
    EXPECT_TRUE(open_dir_in_workspace(ws, t.ws / "a"));
    EXPECT_FALSE(read_file_in_workspace(ws, t.path() / "outside/secret.txt"));
  }
  // Relative to no workspace at all nothing opens.
  EXPECT_FALSE(read_file_in_workspace(fs::path(), t.ws / "a/f.txt"));
}

// Compares the native strings, since path equality would ignore a doubled separator. "/ws/" with
// "a.txt" gives "/ws/a.txt", "/ws" with an empty path gives "/ws/", and "/ws" with "/abs" gives
// "/abs". An absolute argument thus replaces the workspace, so joining alone confines nothing.
TEST(InWorkspace, JoinsAsTheSlashOperatorDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ws", "a.txt"}, {"/ws/", "a.txt"}, {"/ws//", "a/b"}, {"/ws/.", "a"},
      {"/ws", ""},      {"/ws", "/abs"},   {"/", "a"},       {"", "a"},
      {"", "/abs"},     {"rel", "a/../b"}, {"/ws", "./a/"},  {"/ws", "dir\\x"},
  };
  for (const auto& [ws, path] : cases)
    EXPECT_EQ(in_workspace(ws, path).native(), (fs::path(ws) / fs::path(path)).native()) << ws << " " << path;
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a blocking
// open would hang the test. The read must return an error instead.
TEST_F(PathFixture, FifoDoesNotBlockTheOpen) {
  ASSERT_EQ(::mkfifo((t.ws / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file_in_workspace(t.ws, t.ws / "pipe").error().to_string(),
            "Invalid argument (os error 22)");
}

// A trailing slash on the prefix does not matter, "ws2" does not match "ws", and a path shorter
// than the prefix never starts with it.
TEST(StartsWithComponents, ComparesWholeComponents) {
  EXPECT_TRUE(starts_with_components("/a/ws", "/a/ws"));
  EXPECT_TRUE(starts_with_components("/a/ws/x", "/a/ws/"));
  EXPECT_FALSE(starts_with_components("/a/ws2/x", "/a/ws"));
  EXPECT_FALSE(starts_with_components("/a", "/a/ws"));
}

}  // namespace
}  // namespace qavo::tools
