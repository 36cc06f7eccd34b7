#pragma once
// py::Ref: one owned reference to a Python object, released when the Ref is
// destroyed. Move-only; create, copy and destroy it only with the GIL held.
#include <utility>

#include "lib/py/python.hpp"

namespace py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr allowed: an empty Ref).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller (the usual return of a C API function).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  // A second owned reference to the same object.
  Ref clone() const { return borrow(obj_); }
  void reset() { Py_CLEAR(obj_); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace py
