#include "lib/runtime/runtime.hpp"

#include "lib/py/blocking.hpp"

namespace binding::runtime {

std::optional<qavo::rt::Executor> get_runtime() {
  std::string failure = py::detail::ensure_runtime();
  if (!failure.empty()) {
    py::raise_internal(failure);
    return std::nullopt;
  }
  return qavo::rt::executor();
}

}  // namespace binding::runtime
