#pragma once
// py::ClassDef<R>: the definition of a binding class over record R, from
// which its Python type is built once.
//
//   struct Point { std::string name; std::uint32_t count = 0; };
//   std::optional<Point> point_new(const py::Args& a);           // the constructor
//   PyObject* point_describe(Point& p, const py::Args& a);       // a method
//   PyTypeObject* point_type() {
//     return py::Class<Point>::get_or_build([] {
//       return py::ClassDef<Point>("Point", "(name, count=0)", "A point.")
//           .init<&point_new>()
//           .method<&point_describe>("describe($self, style=None)", "Describe it.")
//           .field<&Point::count>("count", nullptr)
//           .repr<&point_repr>();
//     });
//   }
//
// The type is "qavo_code.<name>"; its instances have no attribute dictionary
// and no weak references, and it cannot be subclassed. Methods and properties
// take the record's borrow Shared unless the entry says otherwise.
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/py/args.hpp"
#include "lib/py/object.hpp"
#include "lib/py/python.hpp"
#include "lib/py/slots.hpp"

namespace py {
namespace detail {

// Tables of a type, kept for the life of the process: the interpreter points
// into them (names, docs, method and property tables).
struct TypeTables {
  std::string full_name;
  std::string doc;
  std::deque<std::string> strings;
  std::deque<Signature> signatures;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
  std::vector<std::pair<std::string, std::string>> constants;
};

// Creates the heap type from the tables (a new reference, or nullptr with
// the error set).
PyTypeObject* build_type(TypeTables& tables, int basicsize);
// tp_new of a class without constructor: TypeError "No constructor defined for {name}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace detail

template <class R>
class ClassDef {
 public:
  // name: the bare class name; text_signature: "(a, b=None)" for a class
  // that Python constructs, nullptr for none; doc: the docstring.
  ClassDef(std::string_view name, const char* text_signature, std::string_view doc)
      : t_(std::make_unique<detail::TypeTables>()) {
    t_->full_name = std::string(kModuleName) + "." + std::string(name);
    name_ = std::string(name);
    // Without a text signature the constructor (if any) takes no arguments.
    sig_ = &t_->signatures.emplace_back(text_signature ? text_signature : "()", name_);
    t_->doc = text_signature ? detail::signed_doc(name, text_signature, doc) : std::string(doc);
  }

  // The constructor: Fn(const Args&) -> std::optional<R>, parsed by the class
  // text signature. Without it, calling the class raises TypeError
  // "No constructor defined for {name}".
  template <auto Fn>
  ClassDef&& init() && {
    detail::Init<R, Fn>::sig = sig_;
    new_ = reinterpret_cast<void*>(&detail::Init<R, Fn>::tp_new);
    return std::move(*this);
  }

  // A method; text_signature "name($self, a, b=None)". A method without
  // parameters besides $self takes no arguments at all.
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& method(std::string_view text_signature, std::string_view doc) && {
    using M = detail::Method<R, Fn, B>;
    auto& sig =
        t_->signatures.emplace_back(text_signature, name_ + "." + std::string(method_name(text_signature)));
    M::sig = &sig;
    add_method(sig, doc,
               sig.params.empty() ? detail::as_cfunction(&M::noargs) : detail::as_cfunction(&M::fastcall),
               sig.params.empty() ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS);
    return std::move(*this);
  }

  // A static method: Fn(const Args&) or Fn(); text_signature "name(a, b=None)".
  template <auto Fn>
  ClassDef&& static_method(std::string_view text_signature, std::string_view doc) && {
    using M = detail::Function<Fn>;
    auto& sig =
        t_->signatures.emplace_back(text_signature, name_ + "." + std::string(method_name(text_signature)));
    M::sig = &sig;
    add_method(sig, doc,
               sig.params.empty() ? detail::as_cfunction(&M::noargs) : detail::as_cfunction(&M::fastcall),
               (sig.params.empty() ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS) | METH_STATIC);
    return std::move(*this);
  }

  // A read-only property: Get(R&) -> PyObject*. doc may be nullptr.
  template <auto Get>
  ClassDef&& property(const char* name, const char* doc) && {
    add_getset(name, doc, &detail::Getter<R, Get>::get, nullptr);
    return std::move(*this);
  }
  // A read-write property: Set(R&, PyObject* value) -> bool (false with the
  // error set). Deleting it raises AttributeError "can't delete attribute".
  template <auto Get, auto Set>
  ClassDef&& property(const char* name, const char* doc) && {
    add_getset(name, doc, &detail::Getter<R, Get>::get, &detail::Setter<R, Set>::set);
    return std::move(*this);
  }
  // A read-write property over a data member, converted with Convert<T>.
  template <auto Member>
  ClassDef&& field(const char* name, const char* doc) && {
    using F = detail::Field<R, Member>;
    return std::move(*this).template property<&F::get, &F::set>(name, doc);
  }
  // A read-only property over a data member.
  template <auto Member>
  ClassDef&& readonly_field(const char* name, const char* doc) && {
    using F = detail::Field<R, Member>;
    return std::move(*this).template property<&F::get>(name, doc);
  }

  // The records hold live parts of the runtime (tasks, threads, connections):
  // in a child made by fork, an object made before the fork refuses every
  // use with RuntimeError, and is abandoned instead of destroyed.
  ClassDef&& process_bound() && {
    Class<R>::process_bound_ = true;
    return std::move(*this);
  }

  // A class attribute holding a str.
  ClassDef&& constant(std::string_view name, std::string_view value) && {
    t_->constants.emplace_back(std::string(name), std::string(value));
    return std::move(*this);
  }

  // Slots over Fn(R&) / Fn(PyObject* self, R&) -> PyObject*.
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& repr() && {
    return std::move(*this).template unary<Py_tp_repr, Fn, B>();
  }
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& str() && {
    return std::move(*this).template unary<Py_tp_str, Fn, B>();
  }
  template <auto Fn, Borrow B = Borrow::Exclusive>
  ClassDef&& next() && {
    return std::move(*this).template unary<Py_tp_iternext, Fn, B>();
  }
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& anext() && {
    return std::move(*this).template unary<Py_am_anext, Fn, B>();
  }
  // __len__ (and so the truth test) over Fn(R&) -> PyObject* (an int).
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& len() && {
    t_->slots.push_back({Py_mp_length, reinterpret_cast<void*>(&detail::Method<R, Fn, B>::length)});
    return std::move(*this);
  }
  // __iter__ / __aiter__ returning the object itself.
  ClassDef&& iter_self() && {
    t_->slots.push_back({Py_tp_iter, reinterpret_cast<void*>(&self_slot)});
    return std::move(*this);
  }
  ClassDef&& aiter_self() && {
    t_->slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&self_slot)});
    return std::move(*this);
  }
  // __call__: Fn(R&, const Args&) parsed by text_signature "($self, ...)".
  template <auto Fn, Borrow B = Borrow::Shared>
  ClassDef&& call(std::string_view text_signature) && {
    using M = detail::Method<R, Fn, B>;
    M::sig = &t_->signatures.emplace_back(text_signature, name_);
    t_->slots.push_back({Py_tp_call, reinterpret_cast<void*>(&M::call)});
    return std::move(*this);
  }

  // Creates the type (a new reference; nullptr with the error set). The
  // tables are kept for the process.
  PyTypeObject* build() && {
    auto* tables = t_.release();  // the type points into them from now on
    for (auto& m : methods_) {
      tables->methods.push_back({m.name->c_str(), m.fn, m.flags, m.doc->c_str()});
    }
    if (!tables->methods.empty()) {
      tables->methods.push_back({nullptr, nullptr, 0, nullptr});
      tables->slots.push_back({Py_tp_methods, tables->methods.data()});
    }
    if (!tables->getset.empty()) {
      tables->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      tables->slots.push_back({Py_tp_getset, tables->getset.data()});
    }
    tables->slots.push_back({Py_tp_new, new_ ? new_ : reinterpret_cast<void*>(&detail::no_constructor)});
    tables->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<R>)});
    Class<R>::name_ = tables->strings.emplace_back(name_).c_str();
    return detail::build_type(*tables, static_cast<int>(sizeof(Instance<R>)));
  }

 private:
  struct MethodEntry {
    const std::string* name;
    const std::string* doc;
    PyCFunction fn;
    int flags;
  };

  static std::string_view method_name(std::string_view text_signature) {
    return text_signature.substr(0, text_signature.find('('));
  }
  static PyObject* self_slot(PyObject* self) { return Py_NewRef(self); }

  void add_method(const Signature& sig, std::string_view doc, PyCFunction fn, int flags) {
    auto& name = t_->strings.emplace_back(sig.name);
    auto& full_doc = t_->strings.emplace_back(detail::signed_doc(sig.name, sig.params_text, doc));
    methods_.push_back({&name, &full_doc, fn, flags});
  }
  void add_getset(const char* name, const char* doc, getter get, setter set) {
    t_->getset.push_back({name, get, set, doc, nullptr});
  }
  template <int Slot, auto Fn, Borrow B>
  ClassDef&& unary() && {
    t_->slots.push_back({Slot, reinterpret_cast<void*>(&detail::Method<R, Fn, B>::unary)});
    return std::move(*this);
  }

  std::unique_ptr<detail::TypeTables> t_;
  std::string name_;
  const Signature* sig_ = nullptr;
  void* new_ = nullptr;
  std::vector<MethodEntry> methods_;
};

// Binds type in module under its bare name; false with the error set.
bool add_type(PyObject* module, PyTypeObject* type);

}  // namespace py
