#pragma once
// The instances of binding classes: a Python object holding a C++ record R
// and its borrow flag, and py::Class<R>, the type's handle for making,
// checking and reading such objects. Types are defined with py::ClassDef
// (class_def.hpp).
#include <cstdint>
#include <new>
#include <utility>

#include "lib/py/borrow.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/python.hpp"
#include "lib/py/raise.hpp"
#include "lib/py/ref.hpp"
#include "platform/runtime/fork.hpp"

namespace py {

inline constexpr const char* kModuleName = "qavo_code";

template <class R>
struct Instance {
  PyObject ob_base;
  BorrowFlag borrow;
  bool constructed;
  std::uint64_t generation;  // the fork generation the record was made in
  alignas(R) unsigned char storage[sizeof(R)];
  R& record() { return *std::launder(reinterpret_cast<R*>(storage)); }
};

template <class R>
class ClassDef;

template <class R>
class Class {
 public:
  static_assert(alignof(R) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

  // The type, once built (nullptr before).
  static PyTypeObject* type() { return type_; }
  // The bare class name ("Session").
  static const char* name() { return name_; }
  static bool check(PyObject* obj) { return type_ != nullptr && PyObject_TypeCheck(obj, type_); }
  static Instance<R>* instance(PyObject* obj) { return reinterpret_cast<Instance<R>*>(obj); }
  // The record of an object known to be of this class.
  static R& record(PyObject* obj) { return instance(obj)->record(); }

  // Whether the records hold live parts of the runtime (threads, tasks,
  // connections), which a child made by fork must not use (ClassDef's
  // process_bound()).
  static bool process_bound() { return process_bound_; }
  // False, with RuntimeError raised, for an object of a process-bound class
  // made before this process was forked from its parent.
  static bool usable_here(PyObject* obj) {
    if (!process_bound_ || instance(obj)->generation == qavo::rt::fork_generation()) return true;
    raise_made_before_fork(name_ ? name_ : "?");
    return false;
  }

  // The record of obj, or TypeError "'{type}' object cannot be converted to
  // '{name}'" (RuntimeError for one usable_here refuses).
  static Conv<R*> from(PyObject* obj) {
    if (!check(obj)) return std::unexpected(mismatch(obj, name_ ? name_ : "?"));
    if (process_bound_ && instance(obj)->generation != qavo::rt::fork_generation())
      return std::unexpected(ConvError(PyExc_RuntimeError, made_before_fork_text(name_ ? name_ : "?")));
    return &record(obj);
  }

  // A new instance holding R(args...); empty with the error set.
  template <class... A>
  static Ref create(A&&... args) {
    if (type_ == nullptr) {
      raise_internal("binding class used before its type was built");
      return Ref();
    }
    Ref obj = Ref::steal(type_->tp_alloc(type_, 0));
    if (!obj) return obj;
    auto* inst = instance(obj.get());
    new (inst->storage) R(std::forward<A>(args)...);  // on a throw, obj is freed unconstructed
    inst->constructed = true;
    inst->generation = qavo::rt::fork_generation();
    return obj;
  }

  // Builds the type from make_def() the first time; returns it (nullptr with
  // the error set when building fails). Needs the GIL.
  template <class MakeDef>
  static PyTypeObject* get_or_build(MakeDef make_def) {
    if (type_ == nullptr) {
      PyTypeObject* built = make_def().build();
      // The GIL may have been released while building; the first type stored wins.
      if (type_ == nullptr) {
        type_ = built;
      } else {
        Py_XDECREF(built);
      }
    }
    return type_;
  }

 private:
  friend class ClassDef<R>;
  static inline PyTypeObject* type_ = nullptr;
  static inline const char* name_ = nullptr;
  static inline bool process_bound_ = false;
};

// obj converted to a record of class R (borrowed), for Args::get.
template <class R>
struct Obj {
  PyObject* obj;
  R* record;
};
template <class R>
struct Convert<Obj<R>> {
  static Conv<Obj<R>> from(PyObject* obj) {
    auto r = Class<R>::from(obj);
    if (!r) return std::unexpected(std::move(r.error()));
    return Obj<R>{obj, *r};
  }
};

}  // namespace py
