#include "platform/runtime/spawn.hpp"

#include <pthread.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

namespace qavo::rt {
namespace {

void write_to_stderr(std::string_view message) {
  std::string line = "qavo-code: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Never destroyed: detached tasks may still fail while static destructors run.
struct Reporter {
  std::mutex mu;
  std::function<void(std::string_view)> fn = write_to_stderr;
};
std::atomic<Reporter*> g_reporter{nullptr};
Reporter& reporter() {
  static auto* r = [] {
    auto* made = new Reporter();
    g_reporter.store(made);
    return made;
  }();
  return *r;
}

// A child made by fork keeps the host's reporter, but a thread that held the
// lock at the fork (copying the reporter out) is absent there: the child
// makes the lock anew, on its only thread.
void unlock_in_child() {
  if (Reporter* r = g_reporter.load()) new (&r->mu) std::mutex();
}
[[gnu::constructor]] void unlock_in_children() { (void)pthread_atfork(nullptr, nullptr, &unlock_in_child); }

}  // namespace

std::string JoinError::message() const {
  if (kind_ == Kind::Aborted) return "task was aborted";
  return "task failed: " + detail::describe(error_);
}

void set_task_failure_reporter(std::function<void(std::string_view)> fn) {
  auto& r = reporter();
  std::lock_guard lock(r.mu);
  r.fn = fn ? std::move(fn) : write_to_stderr;
}

void report_task_failure(std::string_view message) {
  std::function<void(std::string_view)> fn;
  {
    auto& r = reporter();
    std::lock_guard lock(r.mu);
    fn = r.fn;
  }
  fn(message);
}

namespace detail {

// An aborted task ends by the cancellation it was sent; anything else it
// throws, even while being aborted, is a failure of its own.
bool TaskCore::ended_by_abort() const { return abort_requested && is_cancellation(error); }

JoinError TaskCore::failure() const {
  return JoinError(ended_by_abort() ? JoinError::Kind::Aborted : JoinError::Kind::Failed, error);
}

void start_task(std::shared_ptr<TaskCore> core, Task<void> body) {
  auto slot = core->signal.slot();
  Executor strand = core->strand;
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(slot, [core](std::exception_ptr e) {
                          // Only when the body never got to store an outcome.
                          if (e) {
                            std::lock_guard lock(core->mu);
                            if (!core->has_value() && !core->error) core->error = e;
                          }
                          core->finish();
                        }));
}

void TaskCore::abort() {
  {
    std::lock_guard lock(mu);
    if (done || abort_requested) return;
    abort_requested = true;
  }
  // The signal belongs to the task's strand: emit there, and only while the
  // coroutine is still running.
  boost::asio::post(strand, [self = shared_from_this()] {
    bool running;
    {
      std::lock_guard lock(self->mu);
      running = !self->done;
    }
    if (running) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskCore::detach() {
  std::string report;
  {
    std::lock_guard lock(mu);
    detached = true;
    if (done && error && !observed && !ended_by_abort()) {
      observed = true;
      report = failure().message();
    }
  }
  if (!report.empty()) report_task_failure(report);
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu);
  return done;
}

void TaskCore::finish() {
  std::string report;
  {
    WakeBatch wake;
    std::lock_guard lock(mu);
    done = true;
    wake.wake_all(joiners);
    if (detached && error && !ended_by_abort()) {
      observed = true;
      report = failure().message();
    }
  }
  if (!report.empty()) report_task_failure(report);
  if (on_done) {
    auto fn = std::move(on_done);
    fn();
  }
}

}  // namespace detail
}  // namespace qavo::rt
