// Starting programs: exit statuses, streams, environment, working directory,
// program search, spawn failures and the signal state a child starts with.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs/fd.hpp"
#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qavo::proc {
namespace {

using namespace test_support;
using qavo::testing::TempDir;

struct StatusCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

TEST(Spawn, ExitStatusIsTheCodeOrTheSignal) {
  const StatusCase cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -KILL $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto out = block_on(run(bash(c.script)));
    ASSERT_TRUE(out) << c.script << ": " << out.error().to_string();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
  }
}

TEST(Spawn, StandardOutputAndErrorStaySeparate) {
  auto out = block_on(run(bash("printf 'one\\n'; printf 'two\\n' >&2; printf three")));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out, "one\nthree");
  EXPECT_EQ(out->err, "two\n");
}

// Both streams are read at once: a child that fills its error pipe before it
// writes to its output would otherwise never finish.
TEST(Spawn, RunReadsBothStreamsConcurrently) {
  auto out = block_on(
      run(bash("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o")));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out, std::string(1000000, 'o'));
  EXPECT_EQ(out->err, std::string(1000000, 'e'));
}

TEST(Spawn, EnvironmentOverlayAndWorkingDirectory) {
  TempDir dir;
  auto cmd = bash("printf '%s|%s|%s|' \"$QAVO_ONE\" \"${QAVO_TWO-unset}\" \"${PATH:+inherited}\"; pwd -P");
  cmd.env("QAVO_ONE", "first")
      .env("QAVO_ONE", "1")
      .env("QAVO_TWO", "2")
      .env_remove("QAVO_TWO")
      .cwd(dir.path());
  auto out = block_on(run(cmd));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out, "1|unset|inherited|" + dir.path().string() + "\n");

  // A cleared environment holds only what is set afterwards; the program is
  // then searched in the default path.
  auto cleared = block_on(run(Command("env").env("DROPPED", "x").env_clear().env("ONLY", "x")));
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(cleared->out, "ONLY=x\n");
}

TEST(Spawn, ProgramIsSearchedInTheChildsPath) {
  TempDir dir;
  auto script = dir.path() / "qavo-probe";
  std::ofstream(script) << "#!/bin/sh\necho probe \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  auto found = block_on(run(Command("qavo-probe").arg("a b").env("PATH", "/nowhere:" + dir.path().string())));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->out, "probe a b\n");

  // A relative program path is taken from the working directory.
  auto relative = block_on(run(Command("./qavo-probe").cwd(dir.path())));
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(relative->out, "probe\n");

  // The parent's PATH does not hold it.
  auto missing = Command("qavo-probe").spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(Spawn, FailuresAreValuesWithTheSystemsText) {
  TempDir dir;
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "echo never\n";
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string eacces = "Permission denied (os error 13)";
  struct Case {
    const char* what;
    Command cmd;
    std::string text;
  };
  Case cases[] = {
      {"missing program", Command("qavo-no-such-program"), enoent},
      {"missing absolute program", Command("/nonexistent/qavo"), enoent},
      {"empty program", Command(""), enoent},
      {"missing cwd", std::move(bash("true").cwd(dir.path() / "gone")), enoent},
      {"not executable", Command(plain.string()), eacces},
      {"directory", Command(dir.path().string()), eacces},
      // The child would see each text only up to the NUL.
      {"NUL in the program", Command(std::string("true\0x", 6)),
       R"(Program must not contain a NUL character: "true\u{0}x")"},
      {"NUL in an argument", bash(std::string("echo a\0; rm -rf x", 17)),
       R"(Command argument must not contain a NUL character: "echo a\u{0}; rm -rf x")"},
      {"NUL in the working directory",
       std::move(bash("true").cwd(dir.path().string() + std::string("\0x", 2))),
       R"(Working directory must not contain a NUL character: ")" + dir.path().string() + R"(\u{0}x")"},
      {"NUL in the environment", std::move(bash("true").env("QAVO_X", std::string("a\0b", 3))),
       R"(Environment variable must not contain a NUL character: "QAVO_X")"},
  };
  for (auto& c : cases) {
    auto child = c.cmd.spawn();
    ASSERT_FALSE(child) << c.what;
    EXPECT_EQ(child.error().to_string(), c.text) << c.what;
    auto out = block_on(run(c.cmd));
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().to_string(), c.text) << c.what;
  }
}

// Moves this process's stdin and stdout away for its lifetime, so that the
// next descriptors made take 0 and 1, as when a host runs with them closed.
class StdinAndStdoutClosed {
 public:
  StdinAndStdoutClosed() : in_(::fcntl(0, F_DUPFD_CLOEXEC, 3)), out_(::fcntl(1, F_DUPFD_CLOEXEC, 3)) {
    if (in_ >= 0 && out_ >= 0) {
      ::close(0);
      ::close(1);
    }
  }
  ~StdinAndStdoutClosed() {
    if (in_ < 0 || out_ < 0) return;
    ::dup2(in_, 0);
    ::dup2(out_, 1);
    ::close(in_);
    ::close(out_);
  }
  bool ok() const { return in_ >= 0 && out_ >= 0; }

 private:
  int in_, out_;
};

// The descriptors a spawn makes for itself then land on the standard
// streams the child replaces: the child's output must still reach its pipe,
// and a failure before the exec still be the spawn's error.
TEST(Spawn, WorksWhileThisProcessHasItsStandardStreamsClosed) {
  TempDir dir;
  // The runtime's own descriptors are made first, away from 0 and 1.
  (void)rt::executor();
  std::optional<Expected<std::string>> out, err;
  std::optional<std::string> gone_error, echo_error;
  {
    StdinAndStdoutClosed closed;
    ASSERT_TRUE(closed.ok());
    // Each spawn keeps descriptors of its own (a pidfd): the failing one first.
    auto gone =
        bash("true").cwd(dir.path() / "gone").stdin_mode(Stdio::null).stdout_mode(Stdio::null).spawn();
    if (!gone) gone_error = gone.error().to_string();
    auto echo = bash("echo out; echo err >&2").stdout_mode(Stdio::piped).stderr_mode(Stdio::piped).spawn();
    // All that the spawns made is used and dropped within the scope, since
    // its end puts the standard streams back over 0 and 1.
    if (echo) {
      out = block_on(echo->stdout_pipe().read_to_end());
      err = block_on(echo->stderr_pipe().read_to_end());
      (void)block_on(echo->wait());
    } else {
      echo_error = echo.error().to_string();
    }
  }
  ASSERT_FALSE(echo_error) << *echo_error;
  ASSERT_TRUE(*out && *err);
  EXPECT_EQ(**out, "out\n");
  EXPECT_EQ(**err, "err\n");
  ASSERT_TRUE(gone_error) << "a missing working directory must fail the spawn";
  EXPECT_EQ(*gone_error, "No such file or directory (os error 2)");
}

TEST(Spawn, NullStdinGivesEndOfFile) {
  auto out = block_on(run(Command("cat")));  // run() defaults stdin to /dev/null
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out, "");

  auto child = Command("cat").stdin_mode(Stdio::null).stdout_mode(Stdio::piped).spawn();
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_FALSE(child->stdin_pipe().is_open());
  auto rest = block_on(child->stdout_pipe().read_to_end());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  auto status = block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

std::string status_field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "?";
}

// The spawning thread blocks a signal and this process ignores two; the child
// must start with none blocked and none ignored, SIGPIPE included.
TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  auto child = Command("cat").arg("/proc/self/status").stdout_mode(Stdio::piped).spawn();

  ::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child) << child.error().to_string();
  auto text = block_on(child->stdout_pipe().read_to_end());
  ASSERT_TRUE(text);
  EXPECT_EQ(status_field(*text, "SigBlk"), "0000000000000000");
  // The C library keeps its own two signals (32 and 33) ignored across the
  // spawn; programs built on it install their handlers for them at start.
  auto ignored = std::stoull(status_field(*text, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;

  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN) << "spawning makes this process ignore SIGPIPE";
}

// Pipes are close-on-exec: a child holds no other child's pipe, so that pipe
// still ends when its own child is done with it.
TEST(Spawn, ChildrenInheritNoOtherChildsPipes) {
  const auto count_fds = bash("ls /proc/self/fd | wc -l");
  auto before = block_on(run(count_fds));
  ASSERT_TRUE(before) << before.error().to_string();
  auto first = Command("cat").stdin_mode(Stdio::piped).stdout_mode(Stdio::piped).spawn();
  ASSERT_TRUE(first);
  auto during = block_on(run(count_fds));
  ASSERT_TRUE(during) << during.error().to_string();
  EXPECT_EQ(during->out, before->out);

  first->stdin_pipe().close();
  auto rest = block_on(first->stdout_pipe().read_to_end());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

// Whatever this process holds without close-on-exec (a file, a socket) stays
// out of the child: it starts with its three streams alone.
TEST(Spawn, AChildGetsNoDescriptorButItsStreams) {
  fs::Fd file(::open("/dev/null", O_RDONLY));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fs::Fd a(pair[0]), b(pair[1]);
  ASSERT_GE(file.get(), 0);
  ASSERT_EQ(::fcntl(a.get(), F_GETFD) & FD_CLOEXEC, 0);
  for (Stdio in : {Stdio::null, Stdio::piped, Stdio::inherit}) {
    // ls lists its own directory descriptor, the lowest free one: 3.
    auto out = block_on(run(Command("ls").arg("/proc/self/fd").stdin_mode(in)));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->out, "0\n1\n2\n3\n") << static_cast<int>(in);
  }
}

// A child dies with this process, but the kernel ties that to the thread
// that created it: a child spawned from a thread that then ends must live on.
TEST(Spawn, AChildOutlivesTheThreadThatSpawnedIt) {
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    auto c = bash("read x; echo alive").stdin_mode(Stdio::piped).stdout_mode(Stdio::piped).spawn();
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  // The thread's entry goes once its exit is complete, signals to children sent.
  const auto entry = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
  auto out = block_on([&]() -> rt::Task<Expected<std::string>> {
    (void)co_await child->stdin_pipe().write_all("go\n");
    co_return co_await child->stdout_pipe().read_to_end();
  }());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "alive\n");
  auto status = block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace qavo::proc
