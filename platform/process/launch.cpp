// launch(): the child is made by clone(CLONE_VM | CLONE_VFORK), as
// posix_spawn makes it, but with a step of our own before the exec: the
// parent-death signal, which posix_spawn cannot set.
//
// That signal is sent when the *thread* that created the child ends, not when
// the process does, and Command::spawn is called from runtime and blocking
// pool threads that may end while their children should go on. So every child
// is created by one thread that this process starts for the purpose and never
// ends: its end is the process's end, and the signal then means exactly
// "the host died". A process made by fork() has no such thread yet and starts
// its own.
//
// A contained child (Command::contain) is made by a reaper of its own
// (reaper.hpp), itself made by a real fork of the spawner thread.
//
// Under ThreadSanitizer the child is made by fork() instead, and never
// through a reaper: the sanitizer models no clone that shares this memory,
// and takes every later access of the spawner thread for a race. Only the making of the child and the way
// its failure before the exec reaches the parent differ; what the child does
// is the same code, and so are the errors the parent returns.
#include "platform/process/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/sanitizers.hpp"
#include "platform/process/os_error.hpp"
#include "platform/process/reaper.hpp"

namespace qavo::proc::detail {
namespace {

// Built with ThreadSanitizer, children are made by fork (see below).
constexpr bool kByFork = kThreadSanitizer;

int failed_step() { return errno != 0 ? errno : EINVAL; }

// The confinement step: after the steps above, which it could refuse, so
// that only the program and what it starts are held to the ruleset. Without
// no_new_privs the kernel refuses an unprivileged restriction; with it, no
// set-user-id program the command starts escapes.
int confine_self(int ruleset) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}

// Every descriptor above 2 close-on-exec. A kernel without the call (before
// 5.11) leaves them as they are: the library's own descriptors are
// close-on-exec at their making anyway.
void close_others_on_exec() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
}

// Runs in the new process, on this memory (shared, or a copy when forked
// from a threaded process): only system calls, nothing that allocates or
// locks. The creating thread's mask blocks every signal, so no handler runs
// before they are reset. Returns only if the exec did not happen: the errno
// of the step that failed, or 0 when the host died before the prctl and the
// child is to end unnoticed (the signal is never coming).
int exec_child(const LaunchPlan& plan, pid_t parent) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return failed_step();
  if (::getppid() != parent) return 0;
  if (plan.own_group && ::setpgid(0, 0) != 0) return failed_step();
  for (int fd = 0; fd < 3; ++fd) {
    const StreamPlan& s = plan.streams[fd];
    if (s.kind == StreamPlan::Kind::dup) {
      if (::dup2(s.fd, fd) < 0) return failed_step();
    } else if (s.kind == StreamPlan::Kind::null) {
      // Opened without close-on-exec: it may land on `fd` itself.
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n < 0) return failed_step();
      if (n != fd) {
        if (::dup2(n, fd) < 0) return failed_step();
        ::close(n);
      }
    }
  }
  // Nothing but the three streams is handed over, whatever this process
  // left open without close-on-exec (its own leaks, or a library's). Marked
  // rather than closed: a descriptor the exec step itself still needs (the
  // forked child's error pipe) stays usable until the exec.
  close_others_on_exec();
  if (plan.cwd && ::chdir(plan.cwd) != 0) return failed_step();
  if (plan.landlock_ruleset >= 0 && confine_self(plan.landlock_ruleset) != 0) return failed_step();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  return failed_step();
}

// The child's end as the caller sees it: a failure before the exec is the
// error, the child reaped.
Expected<pid_t> settle(pid_t pid, int error) {
  if (error == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(os_error(error));
}

// The production form: the child runs on this memory, on a stack of its
// own, until its exec, and this thread waits meanwhile; its failure is left
// in memory they share.
struct CloneArgs {
  const LaunchPlan* plan;
  pid_t parent;
  int error;
};

int clone_main(void* arg) {
  auto& a = *static_cast<CloneArgs*>(arg);
  a.error = exec_child(*a.plan, a.parent);
  ::_exit(127);
}

// Through a reaper (reaper.hpp), made by a real fork whose exit signals
// nothing; its first report is the program's pid or the errno of its failed
// start.
Expected<Launched> create_contained(const LaunchPlan& plan, char* stack_top, int host_status) {
  const pid_t host = ::getpid();
  const long made = ::syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
  if (made < 0) return std::unexpected(os_error(errno));
  if (made == 0) reaper_main(plan, host, stack_top);
  const auto reaper = static_cast<pid_t>(made);
  std::int32_t first = 0;
  ssize_t n;
  while ((n = ::read(host_status, &first, sizeof first)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof first) && first > 0) return Launched{first, reaper};
  while (::waitpid(reaper, nullptr, __WALL) < 0 && errno == EINTR) {
  }
  return std::unexpected(os_error(n == static_cast<ssize_t>(sizeof first) ? -first : ECHILD));
}

Expected<pid_t> create_by_clone(const LaunchPlan& plan, char* stack_top) {
  int error = 0;
  const pid_t pid = start_program(plan, stack_top, error);
  if (pid < 0) return std::unexpected(os_error(error));
  return pid;
}

// The sanitizer's form: the forked child writes its failure to a
// close-on-exec pipe, which an exec closes unwritten. The write end is kept
// off 0, 1 and 2, which the child's streams replace.
Expected<pid_t> create_by_fork(const LaunchPlan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(os_error(errno));
  fs::Fd from_child(fds[0]);
  auto to_parent = above_stdio(fs::Fd(fds[1]));
  if (!to_parent) return std::unexpected(std::move(to_parent).error());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = exec_child(plan, parent);
    // An int is far below PIPE_BUF: written whole or not at all.
    if (error != 0) (void)!::write(to_parent->get(), &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  to_parent->reset();
  if (pid < 0) return std::unexpected(os_error(fork_error));
  int error = 0;
  ssize_t n;
  while ((n = ::read(from_child.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // End of file: the exec ran, or the child ended unnoticed.
  if (n != static_cast<ssize_t>(sizeof error)) error = 0;
  return settle(pid, error);
}

// The thread that creates every child of this process (see the top).
class Launcher {
 public:
  explicit Launcher(pid_t owner) : owner(owner) {}
  const pid_t owner;

  Expected<Launched> run(const LaunchPlan& plan, int host_status) {
    Job job{&plan, host_status, std::nullopt};
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return std::unexpected(os_error(e.code().value()));
      }
      started_ = true;
    }
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const LaunchPlan* plan;
    int host_status;
    std::optional<Expected<Launched>> result;
  };

  static constexpr std::size_t kStackSize = 64 * 1024;

  void loop() {
    // No handler ever runs here, nor in a child before it resets them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "qavo-spawner");
    std::unique_ptr<std::max_align_t[]> stack;
    if constexpr (!kByFork)
      stack = std::make_unique<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
    char* top = stack ? reinterpret_cast<char*>(stack.get()) + kStackSize : nullptr;  // stacks grow down
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = create(*job->plan, job->host_status, top);
      lock.lock();
      job->result.emplace(std::move(result));
      done_.notify_all();
    }
  }

  // Returns once the child has executed its program or failed before.
  static Expected<Launched> create(const LaunchPlan& plan, int host_status, char* stack_top) {
    if (!kByFork && plan.reaper_status >= 0) return create_contained(plan, stack_top, host_status);
    auto pid = kByFork ? create_by_fork(plan) : create_by_clone(plan, stack_top);
    if (!pid) return std::unexpected(std::move(pid).error());
    return Launched{*pid, -1};
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> queue_;  // under mu_
  bool started_ = false;    // under mu_
};

Launcher& launcher() {
  static std::atomic<Launcher*> current{nullptr};
  const pid_t self = ::getpid();
  Launcher* l = current.load(std::memory_order_acquire);
  if (l != nullptr && l->owner == self) return *l;
  // Never destroyed: its thread runs until the process ends. A stale one
  // (inherited through fork, its thread absent here) is left as it is.
  auto* fresh = new Launcher(self);
  if (current.compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *l;
}

}  // namespace

Expected<Launched> launch(const LaunchPlan& plan, int host_status) {
  return launcher().run(plan, host_status);
}

bool reapers_available() { return !kByFork; }

pid_t start_program(const LaunchPlan& plan, char* stack_top, int& error) {
  CloneArgs args{&plan, ::getpid(), 0};
  const pid_t pid = ::clone(clone_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (pid < 0) {
    error = errno;
    return -1;
  }
  if (args.error == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  error = args.error;
  return -1;
}

Expected<fs::Fd> above_stdio(fs::Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(os_error(errno));
  return fs::Fd(moved);
}

}  // namespace qavo::proc::detail
