#include "lib/py/blocking.hpp"

#include <chrono>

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

Interrupt::~Interrupt() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

qavo::rt::WaitPoll Interrupt::poll() {
  // Ctrl-C interrupts the main thread's sleep, and queued log records ring
  // it: the check runs at once for those (records at most ten times a
  // second), and once a second besides, for a signal that came just before
  // the sleep began.
  return {std::chrono::milliseconds(100), std::chrono::milliseconds(1000), [this] { return check(); }};
}

bool Interrupt::check() {
  if (interpreter_finalizing()) return false;
  {
    Gil held;
    log_bridge::deliver();
    if (type_ != nullptr || PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&type_, &value_, &traceback_);
    if (type_ == nullptr) return false;
  }
  if (!cancel_) return true;
  cancel_();
  return false;
}

bool Interrupt::raise() {
  if (type_ == nullptr) return false;
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                std::exchange(traceback_, nullptr));
  return true;
}

}  // namespace py::detail
