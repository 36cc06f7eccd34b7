#pragma once
// Tasks: `spawn(task)` starts a coroutine on the runtime (on a strand of its
// own) and returns a JoinHandle. `co_await h.join()` gives the value or a
// JoinError carrying what the task threw; `h.abort()` cancels it at its
// current or next wait; destroying the handle detaches the task, which runs
// on. A task failure that nobody receives through join is reported through
// the task failure reporter instead of vanishing (an aborted task that ends
// by the cancellation is not a failure).
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

// Why a task gave no value.
class JoinError {
 public:
  enum class Kind {
    Failed,   // the task threw
    Aborted,  // the task was aborted and ended by that cancellation
  };
  JoinError(Kind kind, std::exception_ptr error) : kind_(kind), error_(std::move(error)) {}

  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == Kind::Aborted; }
  // What the task threw (for an aborted task: the cancellation, if any).
  const std::exception_ptr& exception() const { return error_; }
  // "task failed: <what>" or "task was aborted".
  std::string message() const;

 private:
  Kind kind_;
  std::exception_ptr error_;
};

// Replaces what happens to a task failure that no one joins (the default
// writes one line to stderr); an empty function restores the default.
void set_task_failure_reporter(std::function<void(std::string_view)> reporter);
void report_task_failure(std::string_view message);

namespace detail {

// The part of a task's shared state that does not depend on its value type.
class TaskCore : public WaitOwner, public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor ex) : strand(std::move(ex)) {}

  void abort();
  void detach();
  bool finished() const;
  // On the strand, once the coroutine has ended.
  void finish();
  // Under mu: the task's value was stored.
  virtual bool has_value() const = 0;

  const Executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  std::move_only_function<void()> on_done;  // set before the start; run after finish

  // Under mu.
  bool done = false;
  bool abort_requested = false;
  bool detached = false;
  bool observed = false;  // the outcome was handed to someone
  bool taken = false;
  std::exception_ptr error;
  WaitQueue joiners;

 protected:
  bool ended_by_abort() const;
  JoinError failure() const;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  // Under mu, once done.
  std::expected<T, JoinError> take_result() {
    if (taken) throw std::logic_error("task result already taken");
    taken = observed = true;
    if (!value) return std::unexpected(failure());
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
  bool has_value() const override { return value.has_value(); }

  std::optional<Value<T>> value;  // under mu
};

// The typed body of a task: runs it and stores how it ended.
template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  Outcome<T> out;
  co_await capture_into(out, std::move(task));
  std::lock_guard lock(st->mu);
  st->value = std::move(out.value);
  st->error = std::move(out.error);
}

// Starts `body` on the task's strand, abortable through its signal; the task
// finishes when the body has ended.
void start_task(std::shared_ptr<TaskCore> core, Task<void> body);

template <class T>
Task<std::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> st) {
  auto done = [&st] { return st->done; };
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->done) co_return st->take_result();
    }
    co_await wait_on(st, st->joiners, std::make_shared<Waiter>(), done);
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  // Waits for the task; gives its value, or why there is none. Once the task
  // ended, the result can be taken once; a cancelled join takes nothing.
  Task<std::expected<T, JoinError>> join() const { return detail::join_task(state_); }

  // Cancels the task's current or next wait (a task that catches the
  // cancellation and returns a value still gives that value).
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }
  bool valid() const { return state_ != nullptr; }

  // Lets the task run on unobserved; a later failure goes to the reporter.
  void detach() noexcept {
    if (state_) state_->detach();
    state_.reset();
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on the runtime, on a strand of its own.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(new_strand());
  detail::start_task(st, detail::run_task(st, std::move(task)));
  return JoinHandle<T>(std::move(st));
}

}  // namespace qavo::rt
