/*
 * Turns messages, core errors and caught C++ exceptions into a pending Python exception, and a
 * pending exception back into text. The raising functions meet in raise, except for
 * std::bad_alloc, which goes to PyErr_NoMemory. Raising and taking both need the GIL.
 */
#include "lib/py/raise.hpp"

#include <exception>
#include <new>

#include "lib/py/ref.hpp"

namespace py {

PyObject* raise(PyObject* type, std::string_view message) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of failing. If the string cannot be made,
  // the interpreter's own error stays pending, so nullptr still comes with an exception set.
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_code_error(const qavo::CodeError& err, std::string_view prefix) {
  std::string message(prefix);
  message += err.to_string();
  return raise_runtime_error(message);
}

PyObject* internal_error_type() {
  // Made on first use (importing the module creates nothing) and kept for the
  // life of the process.
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("qavo_code.InternalError",
                                     "An internal failure of qavo_code (not an error of the caller).",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

std::string made_before_fork_text(std::string_view name) {
  return std::string(name) +
         " was created before this process was forked and cannot be used in it: create a new Agent in "
         "this process";
}

PyObject* raise_internal(std::string_view message) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;
  return raise(type, message);
}

PyObject* raise_exception(std::exception_ptr failure) {
  try {
    // Rethrown so that the bare throw in raise_current_exception has an exception to work on;
    // without one it would terminate the process.
    std::rethrow_exception(failure);
  } catch (...) {
    return raise_current_exception();
  }
}

PyObject* raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("unknown C++ exception");
  }
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Clears the pending exception and hands over three owned references, which the Refs below
  // release.
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "attempted to fetch exception but none was set";
  // The fetched value may be null or a bare argument; this makes it an instance, so that str()
  // gives the message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);

  std::string out = reinterpret_cast<PyTypeObject*>(t.get())->tp_name;
  // A dotted name such as "pkg.mod.Err" is cut to "Err".
  if (auto dot = out.rfind('.'); dot != std::string::npos) out.erase(0, dot + 1);
  Ref str = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  Py_ssize_t size = 0;
  const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();  // an exception whose str() fails still has a type name
  } else if (size > 0) {
    out += ": ";
    out.append(text, static_cast<std::size_t>(size));
  }
  return out;
}

}  // namespace py
