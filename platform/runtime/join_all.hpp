#pragma once
// Running tasks side by side: `co_await join_all(std::move(tasks))` runs every
// task at once as a child of the calling coroutine (on its strand) and, once
// all of them have ended, gives each one's value or the exception it threw,
// in the order of `tasks`. A failing task does not stop the others.
// Cancelling the caller cancels every task (per operation, like race.hpp);
// join_all still waits for all of them and gives what each ended with.
#include <cstddef>
#include <exception>
#include <expected>
#include <vector>

#include "platform/runtime/detail/outcome.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::rt {

namespace detail {

// Runs every body (each stores its task's outcome) at once and waits for all;
// gives, per body, what kept it from running at all (null when it ran).
Task<std::vector<std::exception_ptr>> join_bodies(std::vector<Task<void>> bodies);

}  // namespace detail

template <class T>
Task<std::vector<std::expected<T, std::exception_ptr>>> join_all(std::vector<Task<T>> tasks) {
  std::vector<std::expected<T, std::exception_ptr>> results;
  if (tasks.empty()) co_return results;
  std::vector<detail::Outcome<T>> outcomes(tasks.size());
  std::vector<Task<void>> bodies;
  bodies.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    bodies.push_back(detail::capture_into(outcomes[i], std::move(tasks[i])));
  std::vector<std::exception_ptr> not_run = co_await detail::join_bodies(std::move(bodies));
  results.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    results.push_back(detail::to_expected(std::move(outcomes[i]), std::move(not_run[i])));
  co_return results;
}

}  // namespace qavo::rt
