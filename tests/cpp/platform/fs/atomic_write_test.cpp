// Replacing a file below an open directory: the new content under the
// name, no temporary file left behind whatever happens, and a link at the
// name replaced rather than followed.
#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fd.hpp"
#include "support/temp_dir.hpp"

namespace qavo::fs {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomicAt, ReplacesTheNameAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  dir.write("sub/target.txt", "old");
  dir.write("outside.txt", "keep");
  stdfs::create_symlink(dir / "outside.txt", dir / "sub/link.txt");
  stdfs::create_directory(dir / "sub/taken");
  dir.write("sub/taken/x", "");
  Fd sub(::open(dir.str("sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub);

  ASSERT_TRUE(write_file_atomic_at(sub.get(), "target.txt", "new", 0640));
  EXPECT_EQ(dir.read("sub/target.txt"), "new");
  EXPECT_EQ(stdfs::status(dir / "sub/target.txt").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

  // The link itself is replaced; what it pointed to is untouched.
  ASSERT_TRUE(write_file_atomic_at(sub.get(), "link.txt", "mine"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "sub/link.txt"));
  EXPECT_EQ(dir.read("sub/link.txt"), "mine");
  EXPECT_EQ(dir.read("outside.txt"), "keep");

  // A directory in the way fails the rename; the temporary file goes.
  auto failed = write_file_atomic_at(sub.get(), "taken", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, AtomicWriteError::Step::rename);
  EXPECT_EQ(names_in(dir / "sub"), (std::vector<std::string>{"link.txt", "taken", "target.txt"}));
}

}  // namespace
}  // namespace qavo::fs
