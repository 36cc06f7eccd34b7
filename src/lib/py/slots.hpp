#pragma once
// The C functions that the interpreter calls for a binding class's methods,
// properties and slots, one template instance per C++ function. Each holds
// the GIL (the interpreter calls it so), takes the record's borrow and turns a
// C++ exception into a Python one. Used by ClassDef and Functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/py/args.hpp"
#include "lib/py/borrow.hpp"
#include "lib/py/convert.hpp"
#include "lib/py/object.hpp"
#include "lib/py/raise.hpp"

namespace py::detail {

// "name(sig)\n--\n\ndoc": the interpreter's text-signature convention.
std::string signed_doc(std::string_view name, std::string_view params_text, std::string_view doc);
// The setter's answer to `del obj.prop`: AttributeError "can't delete attribute"; -1.
int refuse_delete();

// A method function of any calling convention, typed as the table wants it;
// the flags tell the interpreter the real type (void(*)() silences the
// compiler's function-cast warning, as the interpreter's own modules do).
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Calls fn with the arguments it accepts out of (self, record, args).
template <auto Fn, class R>
PyObject* invoke(PyObject* self, R& rec, const Args& a) {
  using F = decltype(Fn);
  if constexpr (std::is_invocable_v<F, PyObject*, R&, const Args&>) {
    return Fn(self, rec, a);
  } else if constexpr (std::is_invocable_v<F, R&, const Args&>) {
    return Fn(rec, a);
  } else if constexpr (std::is_invocable_v<F, PyObject*, R&>) {
    return Fn(self, rec);
  } else {
    static_assert(std::is_invocable_v<F, R&>,
                  "method: fn(R&[, const Args&]) or fn(PyObject*, R&[, const Args&])");
    return Fn(rec);
  }
}

template <auto Fn>
PyObject* invoke_static(const Args& a) {
  if constexpr (std::is_invocable_v<decltype(Fn), const Args&>) {
    return Fn(a);
  } else {
    return Fn();
  }
}

// One template per (record, function, borrow): `sig` is set when the entry
// is added to its definition.
template <class R, auto Fn, Borrow B>
struct Method {
  static inline const Signature* sig = nullptr;

  static PyObject* run(PyObject* self, const Args& a) {
    if (!Class<R>::usable_here(self)) return nullptr;
    auto* inst = Class<R>::instance(self);
    auto guard = BorrowGuard::take(inst->borrow, B);
    if (!guard) return nullptr;
    return invoke<Fn>(self, inst->record(), a);
  }
  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
      Args a;
      if (!a.parse(*sig, args, nargs, kwnames)) return nullptr;
      return run(self, a);
    } catch (...) {
      return raise_current_exception();
    }
  }
  static PyObject* noargs(PyObject* self, PyObject*) {
    try {
      return run(self, Args());
    } catch (...) {
      return raise_current_exception();
    }
  }
  static PyObject* unary(PyObject* self) { return noargs(self, nullptr); }
  // __len__ over a method giving an int; -1 with the error set.
  static Py_ssize_t length(PyObject* self) {
    Ref n = Ref::steal(noargs(self, nullptr));
    return n ? PyLong_AsSsize_t(n.get()) : -1;
  }
  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
      Args a;
      if (!a.parse(*sig, args, kwargs)) return nullptr;
      return run(self, a);
    } catch (...) {
      return raise_current_exception();
    }
  }
};

template <auto Fn>
struct Function {
  static inline const Signature* sig = nullptr;
  static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
      Args a;
      if (!a.parse(*sig, args, nargs, kwnames)) return nullptr;
      return invoke_static<Fn>(a);
    } catch (...) {
      return raise_current_exception();
    }
  }
  static PyObject* noargs(PyObject*, PyObject*) {
    try {
      return invoke_static<Fn>(Args());
    } catch (...) {
      return raise_current_exception();
    }
  }
};

// Fn(const Args&) -> std::optional<R>: the record of a new instance, nullopt
// with the error set.
template <class R, auto Fn>
struct Init {
  static inline const Signature* sig = nullptr;
  static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
      Args a;
      if (!a.parse(*sig, args, kwargs)) return nullptr;
      std::optional<R> rec = Fn(a);
      if (!rec) return nullptr;
      Ref obj = Ref::steal(type->tp_alloc(type, 0));
      if (!obj) return nullptr;
      auto* inst = Class<R>::instance(obj.get());
      new (inst->storage) R(std::move(*rec));
      inst->constructed = true;
      inst->generation = qavo::rt::fork_generation();
      return obj.release();
    } catch (...) {
      return raise_current_exception();
    }
  }
};

// Keeps the bytes of a record that is not destroyed: what it points to stays
// reachable, kept by the process rather than lost. With the GIL.
void abandon(const void* storage, std::size_t size);

// A record of a process-bound class made before this process was forked is
// abandoned, not destroyed: its destructor would end tasks on threads that do
// not exist here and close connections that are the parent's.
template <class R>
void dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto* inst = Class<R>::instance(obj);
  if (inst->constructed && Class<R>::process_bound() && inst->generation != qavo::rt::fork_generation()) {
    abandon(inst->storage, sizeof(R));
  } else if (inst->constructed) {
    inst->record().~R();
  }
  type->tp_free(obj);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Getter Fn(R&) -> PyObject*; setter Fn(R&, PyObject* value) -> bool.
template <class R, auto Fn>
struct Getter {
  static PyObject* get(PyObject* self, void*) {
    try {
      if (!Class<R>::usable_here(self)) return nullptr;
      auto* inst = Class<R>::instance(self);
      auto guard = BorrowGuard::take(inst->borrow, Borrow::Shared);
      if (!guard) return nullptr;
      return Fn(inst->record());
    } catch (...) {
      return raise_current_exception();
    }
  }
};
template <class R, auto Fn>
struct Setter {
  static int set(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) return refuse_delete();
    try {
      if (!Class<R>::usable_here(self)) return -1;
      auto* inst = Class<R>::instance(self);
      auto guard = BorrowGuard::take(inst->borrow, Borrow::Exclusive);
      if (!guard) return -1;
      return Fn(inst->record(), value) ? 0 : -1;
    } catch (...) {
      raise_current_exception();
      return -1;
    }
  }
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using type = T;
};

// A data member read with Convert<T>::to and written with Convert<T>::from
// (the setter names its argument "value").
template <class R, auto Member>
struct Field {
  using T = typename MemberOf<decltype(Member)>::type;
  static PyObject* get(R& rec) { return Convert<T>::to(rec.*Member).release(); }
  static bool set(R& rec, PyObject* value) {
    auto v = Convert<T>::from(value);
    if (!v) {
      raise_argument_error("value", v.error());
      return false;
    }
    rec.*Member = std::move(*v);
    return true;
  }
};

}  // namespace py::detail
