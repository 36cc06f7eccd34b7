#include "lib/py/blocking.hpp"

namespace py::detail {

std::string ensure_runtime() noexcept {
  try {
    qavo::rt::executor();
    return {};
  } catch (const std::exception& e) {
    return std::string("Failed to build the asynchronous runtime: ") + e.what();
  } catch (...) {
    return "Failed to build the asynchronous runtime";
  }
}

}  // namespace py::detail
