// PipeReader::read_some: bytes go onto the end of the caller's buffer, and a
// read that is cancelled leaves that buffer as it was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process/pipe.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::proc {
namespace {

using namespace std::chrono_literals;

TEST(PipeRead, SomeBytesGoOntoTheBufferAndACancelledReadAddsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  auto reader = PipeReader::adopt(fds[0]);
  ASSERT_TRUE(reader);
  const int writer = fds[1];
  auto put = [&](std::string_view bytes) {
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };

  std::string out = "kept:";
  put("abc");
  auto n = rt::block_on(reader->read_some(out));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(out, "kept:abc");

  // Nothing to read: the time limit cancels the wait, which ends with the
  // cancellation's error or as elapsed.
  auto late = rt::block_on(rt::timeout(20ms, reader->read_some(out)));
  EXPECT_TRUE(!late || !*late);
  EXPECT_EQ(out, "kept:abc");

  // More than one chunk of the reader's at once comes over several reads,
  // in order and whole.
  std::string big(20000, 'x');
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>('a' + k % 26);
  put(big);
  ::close(writer);
  std::string got;
  for (;;) {
    auto more = rt::block_on(reader->read_some(got));
    ASSERT_TRUE(more) << more.error().to_string();
    if (*more == 0) break;
  }
  EXPECT_EQ(got, big);
  auto after = rt::block_on(reader->read_some(got));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u) << "the end of the stream stays the end";
}

}  // namespace
}  // namespace qavo::proc
