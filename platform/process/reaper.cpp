#include "platform/process/reaper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qavo::proc::detail {
namespace {

// Whole or not at all: far below PIPE_BUF.
void report(int fd, std::int32_t value) { (void)!::write(fd, &value, sizeof value); }

void close_between(int first, int last) {
  if (first <= last)
    (void)::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U);
}

// Every descriptor but 0, 1, 2 and the three kept, which are ascending.
void close_all_but(int a, int b, int c) {
  close_between(3, a - 1);
  close_between(a + 1, b - 1);
  close_between(b + 1, c - 1);
  if (c < 0x7fffffff) (void)::syscall(SYS_close_range, static_cast<unsigned>(c + 1), ~0U, 0U);
}

void sort3(int& a, int& b, int& c) {
  auto swap_if = [](int& x, int& y) {
    if (x > y) {
      const int t = x;
      x = y;
      y = t;
    }
  };
  swap_if(a, b);
  swap_if(b, c);
  swap_if(a, b);
}

struct State {
  int status_fd;
  pid_t program;
  bool program_done = false;
};

// Takes every child that has ended; the program's status goes to the host.
// False once no child is left at all.
bool reap_ended(State& st, bool block) {
  for (;;) {
    int wstatus = 0;
    const pid_t p = ::waitpid(-1, &wstatus, block ? 0 : WNOHANG);
    if (p < 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: none left
    }
    if (p == 0) return true;
    if (p == st.program && !st.program_done) {
      st.program_done = true;
      report(st.status_fd, wstatus);
    }
    if (block) return true;
  }
}

// A process and the group it may lead, killed.
void kill_tree(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
}

// Signals every child (and the group it may lead) in rounds: the children
// of a killed one become ours and are listed the next round.
[[noreturn]] void kill_everything(State& st) {
  for (;;) {
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      long pid = 0;
      bool digits = false;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
            digits = true;
          } else if (digits) {
            kill_tree(static_cast<pid_t>(pid));
            pid = 0;
            digits = false;
          }
        }
      }
      if (digits) kill_tree(static_cast<pid_t>(pid));
      ::close(fd);
    } else if (!st.program_done) {
      kill_tree(st.program);
    }
    // One child reaped a round (blocking: it was killed); none left: done.
    if (!reap_ended(st, true)) ::_exit(0);
  }
}

}  // namespace

void reaper_main(const LaunchPlan& plan, pid_t host, char* stack_top) {
  // Every signal stays blocked (the spawner thread's mask); the two this
  // process waits for arrive through a signalfd. SIGUSR1 is the host's
  // death: the spawner thread never ends before the host does.
  // An ignored signal is discarded even while blocked, and the host may
  // ignore either (an ignored SIGCHLD would also discard the program's status).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  (void)::sigaction(SIGUSR1, &dfl, nullptr);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGUSR1);
  const int sfd = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  State st{plan.reaper_status, -1};
  if (sfd < 0 || ::prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(st.status_fd, -(errno != 0 ? errno : EINVAL));
    ::_exit(0);
  }
  if (::getppid() != host) ::_exit(0);  // the host is gone already

  int error = 0;
  st.program = start_program(plan, stack_top, error);
  if (st.program < 0) {
    report(st.status_fd, -error);
    ::_exit(0);
  }
  report(st.status_fd, st.program);

  // Nothing of the host's but the standard streams stays open here: the
  // program's pipes must end when the program and its own are done.
  int a = st.status_fd, b = plan.reaper_control, c = sfd;
  sort3(a, b, c);
  close_all_but(a, b, c);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) (void)::dup2(null, fd);
    if (null > 2) ::close(null);
  }

  pollfd fds[2] = {{plan.reaper_control, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_everything(st);
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      bool host_died = false;
      while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGUSR1) host_died = true;
      if (host_died) kill_everything(st);
      if (!reap_ended(st, false) && st.program_done) ::_exit(0);
    }
    if (fds[0].revents != 0) {
      unsigned char order = 0;
      const ssize_t n = ::read(plan.reaper_control, &order, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) kill_everything(st);
      if (n == 1) {
        const int sig = order & ~kGroupOrder;
        const bool group = (order & kGroupOrder) != 0;
        if (group && sig == SIGKILL) kill_everything(st);
        // The program's pid is ours until we reap it: never a stranger's.
        if (!st.program_done) (void)::kill(group ? -st.program : st.program, sig);
      }
    }
  }
}

}  // namespace qavo::proc::detail
