// run(): time limits and cancellation end the whole process group.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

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

// The host may reap children of its own accord: a thread waiting for any
// child, or SIGCHLD ignored (the kernel then discards every status). A run
// whose status went that way still returns its output, the status unknown
// and not a failure; one whose status was kept has it right.
TEST(Run, AStatusTheHostTakesIsUnknownAndTheOutputKept) {
  struct Case {
    const char* what;
    bool ignore_sigchld;
  };
  for (const Case c : {Case{"a thread reaps any child", false}, Case{"SIGCHLD ignored", true}}) {
    std::atomic<bool> stop{false};
    std::thread reaper;
    struct sigaction old {};
    if (c.ignore_sigchld) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGCHLD, &ign, &old);
    } else {
      reaper = std::thread([&stop] {
        while (!stop.load()) (void)::waitpid(-1, nullptr, WNOHANG);
      });
    }
    int unknown = 0;
    for (int i = 0; i < 20; ++i) {
      auto out = block_on(run(bash("echo out; echo err >&2; exit 3")));
      ASSERT_TRUE(out) << c.what << ": " << out.error().to_string();
      EXPECT_EQ(out->out, "out\n") << c.what;
      EXPECT_EQ(out->err, "err\n") << c.what;
      if (out->status.known()) {
        EXPECT_EQ(out->status.code, 3) << c.what;
      } else {
        EXPECT_TRUE(out->status.success()) << c.what;
        ++unknown;
      }
    }
    if (c.ignore_sigchld) {
      ::sigaction(SIGCHLD, &old, nullptr);
      EXPECT_EQ(unknown, 20) << "the kernel keeps no status while SIGCHLD is ignored";
    } else {
      stop.store(true);
      reaper.join();
    }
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
