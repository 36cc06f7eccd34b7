#include "runtime/runtime.hpp"

#include "py/blocking.hpp"

namespace binding::runtime {

std::optional<qavo::rt::Executor> get_runtime() {
  std::string failure = py::detail::ensure_runtime();
  if (!failure.empty()) {
    py::raise_internal(failure);
    return std::nullopt;
  }
  return qavo::rt::executor();
}

namespace detail {

void wait_interruptible(std::future<void>& done, py::detail::Interrupt& interrupt) {
  const auto poll = interrupt.poll();
  while (done.wait_for(poll.every) == std::future_status::timeout) {
    if (poll.check()) return;
  }
}

}  // namespace detail

}  // namespace binding::runtime
