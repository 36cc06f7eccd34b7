// write_all and read_all over real descriptors and over a write(2) that
// accepts nothing, which must end the loop instead of spinning in it.
#include "platform/fs/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qavo::fs {
namespace {

// A scripted write(2): each call takes the next step; past the script it
// fails with EIO, so that a loop that does not stop still ends the test.
struct ScriptedWrite {
  enum Step { kNothing, kOneByte, kInterrupted, kAll };
  static inline std::vector<Step> script;
  static inline std::string written;
  static inline std::size_t calls = 0;

  static ssize_t write(int, const void* data, std::size_t size) {
    const std::size_t i = calls++;
    if (i >= script.size()) {
      errno = EIO;
      return -1;
    }
    switch (script[i]) {
      case kNothing: return 0;
      case kOneByte: written.append(static_cast<const char*>(data), 1); return 1;
      case kInterrupted: errno = EINTR; return -1;
      case kAll: written.append(static_cast<const char*>(data), size); return static_cast<ssize_t>(size);
    }
    return -1;
  }
};

TEST(WriteAll, FollowsShortAndInterruptedWritesAndStopsOnOneThatAcceptsNothing) {
  using S = ScriptedWrite;
  struct Case {
    const char* name;
    std::vector<S::Step> script;
    std::string error;  // empty: success
    std::string written;
    std::size_t calls;
  };
  const Case cases[] = {
      {"whole at once", {S::kAll}, "", "abc", 1},
      {"short writes and EINTR", {S::kOneByte, S::kInterrupted, S::kOneByte, S::kAll}, "", "abc", 4},
      {"nothing accepted", {S::kNothing, S::kAll}, "failed to write whole buffer", "", 1},
      {"nothing accepted after a part",
       {S::kOneByte, S::kNothing, S::kAll},
       "failed to write whole buffer",
       "a",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S::script = c.script;
    S::written.clear();
    S::calls = 0;
    auto r = detail::write_all_with(&S::write, 3, "abc");
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(S::written, c.written);
    EXPECT_EQ(S::calls, c.calls);
  }
}

TEST(WriteAll, AFullDeviceIsAnErrorValue) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full here";
  auto r = write_all(full.get(), "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
}

TEST(ReadAll, ReadsToTheEndOrTheLimit) {
  testing::TempDir dir;
  const std::string big(200'000, 'x');  // several of the loop's reads
  dir.write("big", big);
  dir.write("empty", "");
  struct Case {
    const char* file;
    std::size_t limit;
    std::size_t expected;
  };
  const Case cases[] = {
      {"big", SIZE_MAX, big.size()}, {"big", 70'000, 70'000}, {"big", 0, 0}, {"empty", SIZE_MAX, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.limit));
    Fd fd(::open(dir.str(c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto text = read_all(fd.get(), c.limit);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, big.substr(0, c.expected));
  }

  Fd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto not_file = read_all(dir_fd.get());
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().raw_os_error(), EISDIR);
}

TEST(FdOwner, ClosesOnceAndHandsOver) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd reader(raw[0]);
  {
    Fd writer(raw[1]);
    Fd moved = std::move(writer);
    EXPECT_FALSE(writer);
    ASSERT_TRUE(write_all(moved.get(), "x"));
  }  // the write end is closed here, so the read sees the end
  auto text = read_all(reader.get());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x");
  EXPECT_TRUE(reader.close());
  EXPECT_FALSE(reader);
  EXPECT_TRUE(reader.close());  // nothing held: nothing to close
}

}  // namespace
}  // namespace qavo::fs
