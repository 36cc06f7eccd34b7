// A running child: streamed lines, stdin writes, waits, signals, and what
// happens when its Child is destroyed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <vector>

#include "platform/process/child.hpp"
#include "platform/process/child_set.hpp"
#include "platform/process/process_state.hpp"
#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;
using qavo::testing::TempDir;
using namespace boost::asio::experimental::awaitable_operators;

// The text of the next line read with a bound no test line reaches.
rt::Task<Expected<std::optional<std::string>>> read_text(PipeReader& pipe) {
  auto line = co_await pipe.read_line(1 << 20);
  if (!line) co_return std::unexpected(std::move(line).error());
  if (!*line) co_return std::nullopt;
  EXPECT_FALSE((*line)->overlong);
  co_return std::move((*line)->text);
}

Child spawn_ok(Command cmd) {
  auto child = cmd.spawn();
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) throw std::runtime_error("spawn failed");
  return std::move(*child);
}

Command piped(Command cmd) {
  cmd.stdin_mode(Stdio::piped).stdout_mode(Stdio::piped).stderr_mode(Stdio::piped);
  return cmd;
}

// The child waits for our input after its first line, so that line can only
// have come through while the child was still running.
TEST(Child, LinesArriveWhileTheChildRuns) {
  Child child = spawn_ok(piped(bash("echo first; read x; echo \"got $x\"; echo late >&2")));
  block_on([&]() -> rt::Task<void> {
    auto first = co_await read_text(child.stdout_pipe());
    EXPECT_EQ(first.value(), "first");
    EXPECT_TRUE(co_await child.stdin_pipe().write_all("hello\n"));
    auto second = co_await read_text(child.stdout_pipe());
    EXPECT_EQ(second.value(), "got hello");
    auto end = co_await read_text(child.stdout_pipe());
    EXPECT_EQ(end.value(), std::nullopt);
    auto err = co_await read_text(child.stderr_pipe());
    EXPECT_EQ(err.value(), "late");
    auto status = co_await child.wait();
    EXPECT_EQ(status.value().code, 0);
  }());
}

TEST(Child, ReadLineKeepsTheBytesAsTheyCame) {
  std::string big(20000, 'x');  // spans several reads
  Child child = spawn_ok(
      bash("printf 'a\\r\\nb\\n\\n'; head -c 20000 /dev/zero | tr '\\0' x; printf '\\n\\377\\376 bin\\nlast'")
          .stdout_mode(Stdio::piped));
  std::vector<std::optional<std::string>> lines;
  block_on([&]() -> rt::Task<void> {
    for (;;) {
      auto line = co_await read_text(child.stdout_pipe());
      EXPECT_TRUE(line) << line.error().to_string();
      if (!line || !*line) break;
      lines.push_back(*line);
    }
  }());
  std::vector<std::optional<std::string>> expected = {"a\r", "b", "", big, "\xff\xfe bin", "last"};
  EXPECT_EQ(lines, expected);
}

// A line over the bound comes back as its head, marked, and the lines after
// it are read as before, whether the long line ends in the buffer, after
// several reads, or at the end of the stream.
TEST(Child, ReadLineBoundsALongLine) {
  Child child = spawn_ok(
      bash("printf 'short\\n'; head -c 70000 /dev/zero | tr '\\0' y; printf '\\nabcdefghij\\nnext\\n';"
           " head -c 9000 /dev/zero | tr '\\0' z")
          .stdout_mode(Stdio::piped));
  std::vector<PipeReader::Line> lines;
  block_on([&]() -> rt::Task<void> {
    for (;;) {
      auto line = co_await child.stdout_pipe().read_line(8);
      EXPECT_TRUE(line) << line.error().to_string();
      if (!line || !*line) break;
      lines.push_back(**line);
    }
  }());
  std::vector<PipeReader::Line> expected = {
      {"short", false}, {"yyyyyyyy", true}, {"abcdefgh", true}, {"next", false}, {"zzzzzzzz", true}};
  EXPECT_EQ(lines, expected);
}

TEST(Child, ReadToEndStartsWithWhatReadLineBuffered) {
  Child child = spawn_ok(bash("printf 'one\\ntwo\\nthree'").stdout_mode(Stdio::piped));
  block_on([&]() -> rt::Task<void> {
    EXPECT_EQ((co_await read_text(child.stdout_pipe())).value(), "one");
    EXPECT_EQ((co_await child.stdout_pipe().read_to_end()).value(), "two\nthree");
    EXPECT_EQ((co_await read_text(child.stdout_pipe())).value(), std::nullopt);
  }());
}

// A read_line that loses a race keeps the half line it had read.
TEST(Child, CancelledReadLineLosesNothing) {
  Child child = spawn_ok(piped(bash("printf half; read x; echo -rest")));
  block_on([&]() -> rt::Task<void> {
    auto raced = co_await (read_text(child.stdout_pipe()) || sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u) << "no line feed has been written yet";
    EXPECT_TRUE(co_await child.stdin_pipe().write_all("go\n"));
    auto line = co_await read_text(child.stdout_pipe());
    EXPECT_EQ(line.value(), "half-rest");
  }());
}

TEST(Child, WriteToAnExitedChildIsAnErrorNotACrash) {
  Child child = spawn_ok(bash("exit 0").stdin_mode(Stdio::piped));
  block_on([&]() -> rt::Task<void> {
    EXPECT_EQ((co_await child.wait()).value().code, 0);
    auto wrote = co_await child.stdin_pipe().write_all(std::string(1 << 16, 'x'));
    EXPECT_FALSE(wrote);
    if (!wrote) {
      EXPECT_EQ(wrote.error().to_string(), "Broken pipe (os error 32)");
    }
  }());
  // A closed pipe fails the same way every time, without touching the system.
  child.stdin_pipe().close();
  auto again = block_on(child.stdin_pipe().write_all("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Bad file descriptor (os error 9)");
}

// The direct write takes what the pipe has room for and never waits; the
// rest of a write_all follows once the child reads, and every byte arrives.
TEST(Child, TryWriteStopsAtAFullPipeAndWriteAllSendsTheRest) {
  Child child = spawn_ok(piped(bash(
      "trap 'exec wc -c' USR1; echo ready; while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done")));
  block_on([&]() -> rt::Task<void> {
    EXPECT_EQ((co_await read_text(child.stdout_pipe())).value(), "ready");
    const std::string chunk(4096, 'x');
    std::size_t filled = 0;
    for (;;) {
      auto n = child.stdin_pipe().try_write(chunk);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      filled += *n;
    }
    EXPECT_GT(filled, 0u);
    // Nothing reads yet: the write must wait, so the reader is let go only now.
    EXPECT_EQ(::kill(child.pid(), SIGUSR1), 0);
    EXPECT_TRUE(co_await child.stdin_pipe().write_all(std::string(100000, 'y')));
    child.stdin_pipe().close();
    auto count = co_await read_text(child.stdout_pipe());
    EXPECT_EQ(count.value(), std::to_string(filled + 100000));
  }());
  auto closed = PipeWriter().try_write("x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "Bad file descriptor (os error 9)");
}

TEST(Child, WaitIsCancellableAndTheStatusIsKept) {
  Child child = spawn_ok(bash("read x; exit 4").stdin_mode(Stdio::piped));
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  block_on([&]() -> rt::Task<void> {
    auto raced = co_await (child.wait() || sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u);
    child.stdin_pipe().close();
    EXPECT_EQ((co_await child.wait()).value().code, 4);
    EXPECT_EQ((co_await child.wait()).value().code, 4);
  }());
  EXPECT_EQ(child.try_wait().value()->code, 4);
  EXPECT_TRUE(child.kill()) << "signalling an exited child is a harmless no-op";
}

// Without a pidfd a wait polls; the results must not differ.
TEST(Child, WaitWorksWithoutPidfd) {
  detail::use_pidfd_for_testing(false);
  struct Restore {
    ~Restore() { detail::use_pidfd_for_testing(true); }
  } restore;
  auto out = block_on(run(bash("echo polled; exit 7")));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->status.code, 7);
  EXPECT_EQ(out->out, "polled\n");

  pid_t pid;
  {
    Child child = spawn_ok(Command("sleep").arg("100"));
    pid = child.pid();
  }
  EXPECT_TRUE(reaped({pid}));
}

using ChildGroup = ProcessGroupTest;

TEST_F(ChildGroup, KillGroupFromAnotherThreadEndsAWait) {
  Child child = spawn_ok(bash("sleep 100 & echo ready; wait").stdout_mode(Stdio::piped));
  pid_t pgid = child.pgid().value();
  EXPECT_EQ(pgid, child.pid());
  std::promise<void> waiting;
  std::thread killer([&] {
    waiting.get_future().wait();
    EXPECT_TRUE(child.kill_group());
  });
  auto status = block_on([&]() -> rt::Task<Expected<ExitStatus>> {
    EXPECT_EQ((co_await read_text(child.stdout_pipe())).value(), "ready");
    waiting.set_value();
    co_return co_await child.wait();
  }());
  killer.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  child = Child(std::move(child));  // moving the handle around keeps the process
  EXPECT_EQ(child.pid(), pgid);
  EXPECT_TRUE(child.kill_group()) << "the zombie leader keeps the group id: signalling it stays safe";
  { Child done = std::move(child); }
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ChildGroup, DroppingARunningChildKillsItsGroup) {
  pid_t pgid;
  {
    Child child = spawn_ok(bash("sleep 100 & echo ready; wait").stdout_mode(Stdio::piped));
    pgid = child.pid();
    EXPECT_EQ(block_on(read_text(child.stdout_pipe())).value(), "ready");
  }
  EXPECT_TRUE(group_gone(pgid));
}

// A set kills the groups of its running members from any thread, one whose
// leader has exited already included; a member reaped meanwhile has left it.
TEST_F(ChildGroup, AChildSetKillsTheGroupsOfItsMembers) {
  ChildSet set;
  {
    Child quick = spawn_ok(bash("exit 0"));
    set.add(quick);
    EXPECT_TRUE(block_on(quick.wait()));
  }  // reaped here: its pid may be anyone's now, and kill_all must not signal it
  Child running = spawn_ok(bash("sleep 100 & echo ready; wait").stdout_mode(Stdio::piped));
  Child leaderless = spawn_ok(bash("sleep 100 & echo ready").stdout_mode(Stdio::piped));
  set.add(running);
  set.add(running);  // twice does no harm
  set.add(leaderless);
  EXPECT_EQ(block_on(read_text(running.stdout_pipe())).value(), "ready");
  EXPECT_EQ(block_on(read_text(leaderless.stdout_pipe())).value(), "ready");
  EXPECT_TRUE(block_on(leaderless.wait()));  // the leader is gone; its sleeper holds the group
  std::thread killer([&] { set.kill_all(); });
  killer.join();
  const auto status = block_on(running.wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  const pid_t groups[] = {running.pid(), leaderless.pid()};
  { Child done = std::move(running); }  // exited: dropping only reaps
  { Child done = std::move(leaderless); }
  for (pid_t pgid : groups) EXPECT_TRUE(group_gone(pgid)) << pgid;
}

// The peer of a line protocol that stops at the end of its input may be left
// to end by itself; it is reaped all the same.
TEST(Child, WithoutKillOnDropTheChildEndsAtTheEndOfItsInput) {
  TempDir dir;
  auto marker = dir.path() / "marker";
  pid_t pid;
  {
    auto cmd = bash("read x; echo survived > \"$0\"").arg(marker.string());
    cmd.stdin_mode(Stdio::piped).kill_on_drop(false);
    Child child = spawn_ok(cmd);
    pid = child.pid();
  }
  EXPECT_TRUE(reaped({pid}));
  std::ifstream in(marker);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "survived");
}

TEST(Child, ManyDroppedChildrenAreAllKilledAndReaped) {
  std::vector<pid_t> pids;
  {
    std::vector<Child> children;
    for (int i = 0; i < 50; ++i) {
      children.push_back(spawn_ok(Command("sleep").arg("100")));
      pids.push_back(children.back().pid());
    }
  }
  EXPECT_TRUE(reaped(pids));
}

TEST(Child, ManyConcurrentChildrenAllFinishAndAreReaped) {
  std::vector<std::future<Expected<Output>>> runs;
  for (int i = 0; i < 50; ++i) {
    auto cmd = bash("read x; echo \"$$ $x\"");
    cmd.stdin_mode(Stdio::piped);
    runs.push_back(boost::asio::co_spawn(
        rt::executor(),
        [](Command cmd, int i) -> rt::Task<Expected<Output>> {
          auto child = cmd.stdout_mode(Stdio::piped).spawn();
          if (!child) co_return std::unexpected(child.error());
          auto wrote = co_await child->stdin_pipe().write_all(std::to_string(i) + "\n");
          if (!wrote) co_return std::unexpected(wrote.error());
          Output out;
          out.out = (co_await child->stdout_pipe().read_to_end()).value_or("");
          auto status = co_await child->wait();
          if (!status) co_return std::unexpected(status.error());
          out.status = *status;
          co_return out;
        }(std::move(cmd), i),
        boost::asio::use_future));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(runs[i].wait_for(30s), std::future_status::ready);
    auto out = runs[i].get();
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->status.code, 0);
    auto space = out->out.find(' ');
    ASSERT_NE(space, std::string::npos) << out->out;
    EXPECT_EQ(out->out.substr(space + 1), std::to_string(i) + "\n");
    // Each Child was destroyed after its exit: the zombie is gone at once.
    pid_t pid = std::stoi(out->out.substr(0, space));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace qavo::proc
