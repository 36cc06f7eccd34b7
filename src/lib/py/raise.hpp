#pragma once
// Raising Python exceptions from the binding. Every raise_* function sets the
// exception and returns nullptr, so a method can `return py::raise_...(...)`.
#include <exception>
#include <string>
#include <string_view>

#include "error.hpp"
#include "lib/py/python.hpp"

namespace py {

// Raises `type` with `message` as its only argument.
PyObject* raise(PyObject* type, std::string_view message);
inline PyObject* raise_type_error(std::string_view m) { return raise(PyExc_TypeError, m); }
inline PyObject* raise_value_error(std::string_view m) { return raise(PyExc_ValueError, m); }
inline PyObject* raise_attribute_error(std::string_view m) { return raise(PyExc_AttributeError, m); }
inline PyObject* raise_runtime_error(std::string_view m) { return raise(PyExc_RuntimeError, m); }

// An object of a process-bound class (`name`, "Session") used in a child made
// by fork after it was made in the parent: the text of the RuntimeError, and
// raising it.
std::string made_before_fork_text(std::string_view name);
inline PyObject* raise_made_before_fork(std::string_view name) {
  return raise_runtime_error(made_before_fork_text(name));
}

// A core failure: RuntimeError whose message is `prefix` followed by the
// error's display text (an empty prefix gives the text alone).
PyObject* raise_code_error(const qavo::CodeError& err, std::string_view prefix = {});

// The exception class of internal failures (broken invariants, a runtime that
// cannot be built, a C++ exception that reached the binding): derived from
// BaseException, not from Exception. Not exported by the module.
PyObject* internal_error_type();
PyObject* raise_internal(std::string_view message);

// Translates the exception being handled (call inside a catch block):
// std::bad_alloc -> MemoryError, anything else -> the internal failure.
PyObject* raise_current_exception();
// The same for an exception caught earlier (on a thread without the GIL).
PyObject* raise_exception(std::exception_ptr failure);

// Takes and clears the pending Python exception and returns its text as
// "TypeName: message" ("TypeName" alone for an empty message); with no
// exception pending: "attempted to fetch exception but none was set".
std::string take_error_text();

}  // namespace py
