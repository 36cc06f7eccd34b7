// Command::spawn: the child is made by launch() (launch.cpp) with every
// descriptor close-on-exec, so that no child inherits another child's pipes,
// and with the child's signal state reset, since it would otherwise inherit
// the spawning thread's mask and this process's ignored SIGPIPE.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/base/c_text.hpp"
#include "platform/fs/fd.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "platform/process/confinement.hpp"
#include "platform/process/exit_registry.hpp"
#include "platform/process/launch.hpp"
#include "platform/process/os_error.hpp"
#include "platform/process/process_state.hpp"

extern char** environ;

namespace qavo::proc {
namespace {

using detail::os_error;

using fs::Fd;

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct PipeEnds {
  Fd parent;
  Fd child;
};

Expected<PipeEnds> make_pipe(bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(os_error(errno));
  auto r = detail::above_stdio(Fd(fds[0]));
  auto w = detail::above_stdio(Fd(fds[1]));
  if (!r) return std::unexpected(std::move(r).error());
  if (!w) return std::unexpected(std::move(w).error());
  if (child_reads) return PipeEnds{std::move(*w), std::move(*r)};
  return PipeEnds{std::move(*r), std::move(*w)};
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The parent's entries in their order (unless cleared), minus those the
// overlay touches, then the overlay's values.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overlay,
                                           bool clear) {
  std::vector<std::string> out;
  if (!clear) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!overlay.contains(std::string(env_name(entry)))) out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : overlay) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::string> search_path(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (env_name(entry) == "PATH") return entry.substr(5);
  }
  return std::nullopt;
}

// The search execvp would make, but over the child's PATH rather than the
// parent's. Candidates are made absolute because exec runs after the chdir.
Expected<std::string> find_program(const std::string& program, const std::optional<std::string>& path,
                                   const std::optional<std::filesystem::path>& cwd) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  int failure = ENOENT;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (candidate.is_relative()) {
      std::error_code ec;
      auto base = cwd ? std::filesystem::absolute(*cwd, ec) : std::filesystem::current_path(ec);
      if (!ec) candidate = base / candidate;
    }
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(os_error(failure));
}

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child would see each text only up to a NUL: a command other than the
// one that was checked and asked for, so such a command is not started.
std::optional<Error> nul_refusal_of(const std::string& program, const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& cwd,
                                    const std::map<std::string, std::optional<std::string>>& env) {
  const auto refused = [](std::string_view what, std::string_view text) {
    return Error::from(IoError::other(nul_refusal(what, text)));
  };
  if (has_nul(program)) return refused("Program", program);
  for (const auto& arg : args)
    if (has_nul(arg)) return refused("Command argument", arg);
  if (cwd && has_nul(cwd->native())) return refused("Working directory", cwd->native());
  for (const auto& [name, value] : env)
    if (has_nul(name) || (value && has_nul(*value))) return refused("Environment variable", name);
  return std::nullopt;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Expected<Child> Command::spawn() const {
  if (auto refused = nul_refusal_of(program_, args_, cwd_, env_)) return std::unexpected(std::move(*refused));
  ignore_sigpipe_once();
  auto env = child_environment(env_, env_clear_);
  auto exe = find_program(program_, search_path(env), cwd_);
  if (!exe) return std::unexpected(std::move(exe).error());

  std::vector<std::string> argv_items{program_};
  argv_items.insert(argv_items.end(), args_.begin(), args_.end());
  auto argv = c_strings(argv_items);
  auto envp = c_strings(env);

  detail::LaunchPlan plan{exe->c_str(), argv.data(), envp.data(), {}, cwd_ ? cwd_->c_str() : nullptr,
                          own_group_};
  if (confinement_) plan.landlock_ruleset = confinement_->fd();
  // A reaper's two pipes: its status (read here) and its orders (written here).
  std::optional<PipeEnds> status, control;
  if (contain_ && detail::reapers_available()) {
    auto s = make_pipe(false);
    if (!s) return std::unexpected(std::move(s).error());
    auto c = make_pipe(true);
    if (!c) return std::unexpected(std::move(c).error());
    if (::fcntl(c->parent.get(), F_SETFL, O_NONBLOCK) < 0) return std::unexpected(os_error(errno));
    plan.reaper_status = s->child.get();
    plan.reaper_control = c->child.get();
    status = std::move(*s);
    control = std::move(*c);
  }
  std::optional<PipeEnds> pipes[3];
  const std::optional<Stdio> modes[3] = {stdin_, stdout_, stderr_};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd].value_or(Stdio::inherit)) {
      case Stdio::piped: {
        auto ends = make_pipe(fd == 0);
        if (!ends) return std::unexpected(std::move(ends).error());
        plan.streams[fd] = {detail::StreamPlan::Kind::dup, ends->child.get()};
        pipes[fd] = std::move(*ends);
        break;
      }
      case Stdio::null: plan.streams[fd].kind = detail::StreamPlan::Kind::null; break;
      case Stdio::inherit: break;
    }
  }

  // A child that would be killed on drop is known to the exit registry
  // before anyone can ask it to end them all.
  auto& exit = detail::exit_registry();
  std::shared_lock spawning(exit.spawning);
  if (exit.exiting) return std::unexpected(Error("process is exiting"));
  // A set to join is held from the start to the joining, so its kill_all
  // either comes first or sees this child.
  std::unique_lock<std::mutex> joining;
  if (member_of_) joining = std::unique_lock(member_of_->mu_);
  // A missing directory fails the spawn itself with the chdir's errno.
  // The reaper's first report is read blocking, the others not.
  auto launched = detail::launch(plan, status ? status->parent.get() : -1);
  if (status) (void)::fcntl(status->parent.get(), F_SETFL, O_NONBLOCK);
  if (!launched) return std::unexpected(std::move(launched).error());
  const pid_t pid = launched->pid;

  // From here on the Child owns the process: an early return kills and reaps it.
  std::shared_ptr<detail::ProcessState> state;
  if (status) {
    status->child.reset();
    control->child.reset();
    state = std::make_shared<detail::ProcessState>(
        pid, own_group_,
        detail::ReaperLink{launched->reaper, pidfd_open(launched->reaper), status->parent.release(),
                           control->parent.release()});
  } else {
    state = std::make_shared<detail::ProcessState>(pid, own_group_, pidfd_open(pid));
  }
  Child child(std::move(state), PipeWriter(), PipeReader(), PipeReader(), kill_on_drop_);
  if (kill_on_drop_) exit.children.add_state(child.state_);
  if (member_of_) {
    std::erase_if(member_of_->members_, [](const auto& m) { return m.expired(); });
    member_of_->members_.push_back(child.state_);
    std::erase_if(member_of_->kept_, [](const auto& s) { return s->reaper_gone(); });
    if (child.state_->contained()) member_of_->kept_.push_back(child.state_);
    joining.unlock();
  }
  spawning.unlock();
  if (pipes[0]) {
    auto w = PipeWriter::adopt(pipes[0]->parent.release());
    if (!w) return std::unexpected(std::move(w).error());
    child.stdin_ = std::move(*w);
  }
  PipeReader* readers[3] = {nullptr, &child.stdout_, &child.stderr_};
  for (int fd = 1; fd < 3; ++fd) {
    if (!pipes[fd]) continue;
    auto r = PipeReader::adopt(pipes[fd]->parent.release());
    if (!r) return std::unexpected(std::move(r).error());
    *readers[fd] = std::move(*r);
  }
  return child;
}

}  // namespace qavo::proc
