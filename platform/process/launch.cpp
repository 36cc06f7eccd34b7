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
#include "platform/process/launch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process/os_error.hpp"

namespace qavo::proc::detail {
namespace {

// Shared with the child, which runs in this memory until its exec.
struct ChildArgs {
  const LaunchPlan* plan;
  pid_t parent;
  int error;  // the errno of the step that failed; 0 when the exec ran
};

[[noreturn]] void fail(ChildArgs& a) {
  a.error = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// Only system calls from here to the exec: the parent's memory is shared,
// and the creating thread (whose mask blocks every signal) waits meanwhile.
int child_main(void* arg) {
  auto& a = *static_cast<ChildArgs*>(arg);
  const LaunchPlan& plan = *a.plan;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < _NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(a);
  // The host died before the prctl: the signal is never coming.
  if (::getppid() != a.parent) ::_exit(127);
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(a);
  for (int fd = 0; fd < 3; ++fd) {
    const StreamPlan& s = plan.streams[fd];
    if (s.kind == StreamPlan::Kind::dup) {
      if (::dup2(s.fd, fd) < 0) fail(a);
    } else if (s.kind == StreamPlan::Kind::null) {
      // Opened without close-on-exec: it may land on `fd` itself.
      int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (n < 0) fail(a);
      if (n != fd) {
        if (::dup2(n, fd) < 0) fail(a);
        ::close(n);
      }
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(a);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.exe, plan.argv, plan.envp);
  fail(a);
}

// The thread that creates every child of this process (see the top).
class Launcher {
 public:
  explicit Launcher(pid_t owner) : owner(owner) {}
  const pid_t owner;

  Expected<pid_t> run(const LaunchPlan& plan) {
    Job job{&plan, std::nullopt};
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
    std::optional<Expected<pid_t>> result;
  };

  static constexpr std::size_t kStackSize = 64 * 1024;

  void loop() {
    // No handler ever runs here, nor in a child before it resets them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "qavo-spawner");
    auto stack = std::make_unique<std::max_align_t[]>(kStackSize / sizeof(std::max_align_t));
    char* top = reinterpret_cast<char*>(stack.get()) + kStackSize;  // stacks grow down
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = create(*job->plan, top);
      lock.lock();
      job->result.emplace(std::move(result));
      done_.notify_all();
    }
  }

  // Returns once the child has executed its program or failed before.
  Expected<pid_t> create(const LaunchPlan& plan, char* stack_top) {
    ChildArgs args{&plan, ::getpid(), 0};
    pid_t pid = ::clone(child_main, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) return std::unexpected(os_error(errno));
    if (args.error == 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(args.error));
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

Expected<pid_t> launch(const LaunchPlan& plan) { return launcher().run(plan); }

}  // namespace qavo::proc::detail
