// Contained children: made by a reaper of their own, whose descendants
// (`setsid` ones included) live on past the program while a set holds it and
// end with a kill of its group, a set's kill_all or the last holder's end.
// The statuses come through the reaper, out of reach of the host's own waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "platform/process/child_set.hpp"
#include "platform/process/launch.hpp"
#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;
using qavo::testing::TempDir;

class Contained : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::reapers_available()) GTEST_SKIP() << "no reapers in this build";
  }
};

Command contained(std::string script) {
  Command c = bash(std::move(script));
  c.contain(true);
  return c;
}

// True once no process with this pid is left running (a zombie counts as gone:
// its reaper may be busy reaping it).
bool pid_gone(pid_t pid) {
  return eventually([pid] {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // It may go while its entry is read: then it is gone.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return true;
    const std::string text(buf, static_cast<std::size_t>(n));
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
  });
}

TEST_F(Contained, StatusesAndFailuresAreThoseOfThePlainPath) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {{"exit 0", 0, {}}, {"exit 3", 3, {}}, {"kill -TERM $$", {}, SIGTERM}};
  for (const auto& c : cases) {
    auto out = block_on(run(contained(std::string("echo out; ") + c.script)));
    ASSERT_TRUE(out) << c.script << ": " << out.error().to_string();
    EXPECT_EQ(out->out, "out\n") << c.script;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
  }
  Command missing_dir = contained("true");
  missing_dir.cwd("/nonexistent/dir");
  auto failed = missing_dir.spawn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "No such file or directory (os error 2)");
}

// The host reaping any child, or ignoring SIGCHLD, takes nothing from a
// contained child: its reaper is no child such waits see.
TEST_F(Contained, TheHostsOwnWaitsLeaveTheStatus) {
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  std::atomic<bool> stop{false};
  std::thread reaper([&stop] {
    while (!stop.load()) (void)::waitpid(-1, nullptr, WNOHANG);
  });
  for (int i = 0; i < 20; ++i) {
    auto out = block_on(run(contained("exit 3")));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->status.code, 3);
  }
  stop.store(true);
  reaper.join();
  ::sigaction(SIGCHLD, &old, nullptr);
}

// The program leaves a job in a session of its own and ends; the job lives
// while a set holds the program, and each way of ending ends it.
TEST_F(Contained, AJobLeftBehindLivesUntilItsHolderEndsIt) {
  enum class End { kill_all, set_destroyed, kill_group };
  for (End end : {End::kill_all, End::set_destroyed, End::kill_group}) {
    auto set = std::make_shared<ChildSet>();
    // The command holds the set too: it goes once the child is made.
    auto spawned = contained("setsid sh -c 'echo $$; exec sleep 300' </dev/null & wait $!")
                       .stdout_mode(Stdio::piped)
                       .member_of(set)
                       .spawn();
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    std::optional<Child> child(std::move(*spawned));
    auto line = block_on(child->stdout_pipe().read_line(64));
    ASSERT_TRUE(line && *line);
    const pid_t job = std::stoi((*line)->text);
    EXPECT_EQ(::kill(job, 0), 0);
    if (end == End::kill_group) {
      ASSERT_TRUE(child->kill_group(SIGKILL));
      EXPECT_TRUE(block_on(child->wait()));
    } else {
      // The program goes first; its job stays, held by the set.
      ASSERT_TRUE(child->kill());
      EXPECT_TRUE(block_on(child->wait()));
      child.reset();
      EXPECT_EQ(::kill(job, 0), 0) << "the set keeps what the program left";
      if (end == End::kill_all) set->kill_all();
      if (end == End::set_destroyed) set.reset();
    }
    EXPECT_TRUE(pid_gone(job)) << static_cast<int>(end);
  }
}

}  // namespace
}  // namespace qavo::proc
