#pragma once
// A set of tasks owned together: `spawn` adds one, `co_await join_next()`
// gives the completions in the order they happen (each a value or the
// JoinError of a task that threw or was aborted), `abort_all` cancels the
// running ones. Destroying the set aborts its running tasks; a failure that
// was never taken out through join_next goes to the task failure reporter.
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

namespace detail {

template <class T>
class TaskSetState final : public WaitOwner {
 public:
  // All under mu.
  std::unordered_map<TaskCore*, std::shared_ptr<TaskState<T>>> running;
  std::deque<std::shared_ptr<TaskState<T>>> finished;
  WaitQueue waiters;

  bool ready() const { return !finished.empty() || running.empty(); }

  void task_done(TaskCore* key) {
    WakeBatch wake;
    std::lock_guard lock(mu);
    auto it = running.find(key);
    if (it == running.end()) return;
    finished.push_back(std::move(it->second));
    running.erase(it);
    wake.wake_all(waiters);
  }

 protected:
  void on_cancel(Waiter&, WakeBatch& wake) override {
    if (ready()) wake.wake_front(waiters);
  }
};

template <class T>
Task<std::optional<std::expected<T, JoinError>>> task_set_join_next(std::shared_ptr<TaskSetState<T>> set) {
  auto ready = [&set] { return set->ready(); };
  for (;;) {
    std::shared_ptr<TaskState<T>> task;
    {
      std::lock_guard lock(set->mu);
      if (!set->finished.empty()) {
        task = std::move(set->finished.front());
        set->finished.pop_front();
      } else if (set->running.empty()) {
        co_return std::nullopt;
      }
    }
    if (task) {
      std::lock_guard lock(task->mu);
      co_return task->take_result();
    }
    co_await wait_on(set, set->waiters, std::make_shared<Waiter>(), ready);
  }
}

}  // namespace detail

template <class T>
class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      shut_down();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { shut_down(); }

  // Starts `task` on the runtime (a strand of its own) as a member of the set.
  void spawn(Task<T> task) {
    auto st = std::make_shared<detail::TaskState<T>>(new_strand());
    std::weak_ptr<detail::TaskSetState<T>> weak = state_;
    st->on_done = [weak, key = static_cast<detail::TaskCore*>(st.get())] {
      if (auto set = weak.lock()) set->task_done(key);
    };
    {
      std::lock_guard lock(state_->mu);
      state_->running.emplace(st.get(), st);
    }
    detail::start_task(st, detail::run_task(st, std::move(task)));
  }

  // Tasks not yet taken out by join_next (running or finished).
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size() + state_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // The next completion, in completion order; nullopt when the set is empty.
  Task<std::optional<std::expected<T, JoinError>>> join_next() const {
    return detail::task_set_join_next(state_);
  }

  // Aborts every running task; their completions still come out of join_next.
  void abort_all() const {
    for (auto& task : running_tasks()) task->abort();
  }

 private:
  std::vector<std::shared_ptr<detail::TaskState<T>>> running_tasks() const {
    std::vector<std::shared_ptr<detail::TaskState<T>>> out;
    std::lock_guard lock(state_->mu);
    out.reserve(state_->running.size());
    for (auto& [key, task] : state_->running) out.push_back(task);
    return out;
  }

  void shut_down() noexcept {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::TaskState<T>>> tasks;
    {
      detail::WakeBatch wake;  // a pending join_next now finds the set empty
      std::lock_guard lock(state_->mu);
      wake.wake_all(state_->waiters);
      for (auto& [key, task] : state_->running) tasks.push_back(task);
      for (auto& task : state_->finished) tasks.push_back(task);
      state_->running.clear();
      state_->finished.clear();
    }
    // Abort first, so that the running ones end without a report; detaching
    // then reports the failures that were never taken out.
    for (auto& task : tasks) {
      task->abort();
      task->detach();
    }
    state_.reset();
  }

  std::shared_ptr<detail::TaskSetState<T>> state_;
};

}  // namespace qavo::rt
