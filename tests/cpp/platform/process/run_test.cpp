// run(): time limits and cancellation end the whole process group.
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;
using qavo::testing::TempDir;
using namespace boost::asio::experimental::awaitable_operators;

using RunGroup = ProcessGroupTest;

// The first line of each script prints the shell's pid, which is the group id.
TEST_F(RunGroup, TimeLimitKillsTheWholeGroup) {
  struct Case {
    const char* what;
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"a grandchild runs beside the shell", "echo $$; sleep 100 & sleep 100", {std::nullopt, SIGKILL}},
      // The shell itself exits at once; its grandchild keeps the pipes open.
      {"a grandchild outlives the shell", "echo $$; sleep 100 &", {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto out = block_on(run(bash(c.script), {.timeout = 300ms}));
    ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
    EXPECT_TRUE(out->timed_out) << c.what;
    EXPECT_EQ(out->status.code, c.status.code) << c.what;
    EXPECT_EQ(out->status.signal, c.status.signal) << c.what;
    ASSERT_FALSE(out->out.empty()) << c.what << ": output read before the limit is kept";
    pid_t pgid = std::stoi(out->out);
    EXPECT_TRUE(group_gone(pgid)) << c.what;
  }
}

TEST(Run, WithinTheTimeLimitNothingIsKilled) {
  auto out = block_on(run(bash("echo done"), {.timeout = 60s}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out, "done\n");
}

// run() loses a race against a line that the command itself sends through a
// FIFO once it is running; the cancelled run must leave nothing behind.
TEST_F(RunGroup, CancellingARunKillsAndReapsTheGroup) {
  TempDir dir;
  auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing so that it never reads an end of file.
  auto reader = PipeReader::adopt(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);

  std::optional<Expected<Output>> result;
  auto cmd = bash("echo $$ > \"$0\"; sleep 100 & sleep 100").arg(fifo.string());
  auto raced = block_on([&]() -> rt::Task<std::optional<std::string>> {
    auto run_it = [&]() -> rt::Task<void> { result = co_await run(cmd); };
    auto first = co_await (run_it() || reader->read_line(1 << 16));
    if (first.index() != 1) co_return std::nullopt;
    auto line = std::get<1>(first).value_or(std::nullopt);
    if (!line) co_return std::nullopt;
    co_return line->text;
  }());
  ASSERT_TRUE(raced && !raced->empty());
  ASSERT_TRUE(result.has_value()) << "the race waits for the cancelled run to finish";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "Operation canceled (os error 125)");
  pid_t pgid = std::stoi(*raced);
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1) << "the shell was reaped before run() returned";
  EXPECT_TRUE(group_gone(pgid));
}

}  // namespace
}  // namespace qavo::proc
