/*
 * Turns a Python callable into a task that yields JSON: execute sends a job to a blocking-pool
 * thread, where call_and_convert calls the callable, runs json.dumps on what it returns and parses
 * the text into a core value. A failure comes back as an Error that names the step.
 */
#include "lib/session/python_command.hpp"

#include <string_view>
#include <utility>

#include "lib/py/raise.hpp"
#include "lib/py/ref.hpp"
#include "platform/runtime/runtime.hpp"

namespace binding::session {
namespace {

using qavo::Error;
using qavo::Expected;

Expected<qavo::json::Value> failed(std::string_view step) {
  return std::unexpected(Error(std::string(step) + py::take_error_text()));
}

// One call and its conversion, with the GIL held (on a blocking-pool thread).
Expected<qavo::json::Value> call_and_convert(PyObject* callable) {
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable));
  if (!result) return failed("Python callable failed: ");
  py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
  if (!json) return failed("Failed to import json: ");
  py::Ref text = py::Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", result.get()));
  if (!text) return failed("Failed to serialize result: ");
  Py_ssize_t size = 0;
  const char* chars = PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  // A result that is not a str leaves no Python error set, while a failed UTF-8 conversion sets
  // one. A TypeError is made for the first case so that failed has an error to take.
  if (chars == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
    return failed("Failed to extract json string: ");
  }
  try {
    return qavo::json::Value::parse(std::string_view(chars, static_cast<std::size_t>(size)));
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("Failed to parse json: ") + e.what()));
  }
}

}  // namespace

// The handle is copied and not moved, since a retry calls execute again on the same command.
qavo::rt::Task<Expected<qavo::json::Value>> PythonCommand::execute() {
  // Copying the handle needs no GIL, so the runtime worker never waits for it.
  auto call = [callable = callable_]() mutable -> Expected<qavo::json::Value> {
    py::Gil gil;
    auto value = call_and_convert(callable.get());
    callable.reset();  // while the GIL is still held
    return value;
  };
  // An exception that leaves the job becomes an Error like the other failures.
  try {
    co_return co_await qavo::rt::spawn_blocking(std::move(call));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(std::string("Task join error: ") + e.what()));
  }
}

}  // namespace binding::session
