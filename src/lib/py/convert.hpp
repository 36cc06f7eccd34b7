#pragma once
// Conversions between Python objects and C++ values.
//   Convert<T>::from(obj) -> std::expected<T, ConvError>   (needs the GIL)
//   Convert<T>::to(value) -> Ref, empty with the Python error set
// for std::string (UTF-8), bool (Python bools and numpy's boolean scalars), the integer types
// (OverflowError out of range), double, std::optional<T> (None <-> nullopt),
// std::vector<T> (any sequence but str), the checked views Dict and List, and
// PyObject* (the object itself, borrowed).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/py/python.hpp"
#include "lib/py/ref.hpp"

namespace py {

// Why a conversion failed: the exception class to raise and its text.
struct ConvError {
  ConvError(PyObject* exc_type, std::string text) : type(Ref::borrow(exc_type)), message(std::move(text)) {}
  Ref type;
  std::string message;
};

template <class T>
using Conv = std::expected<T, ConvError>;

// The name of obj's class ("int", "NoneType", "Session").
std::string type_name(PyObject* obj);
// TypeError "'{type of obj}' object cannot be converted to '{target}'".
ConvError mismatch(PyObject* obj, std::string_view target);
// Takes and clears the pending Python exception as a ConvError.
ConvError take_conv_error();
// Raises err with the text "argument '{name}': {message}" and returns nullptr.
PyObject* raise_argument_error(std::string_view name, const ConvError& err);

// A dict argument (checked with PyDict_Check), borrowed.
struct Dict {
  PyObject* obj;
};
// A list argument (checked with PyList_Check), borrowed.
struct List {
  PyObject* obj;
};

template <class T>
struct Convert;

template <>
struct Convert<std::string> {
  static Conv<std::string> from(PyObject* obj);
  // Invalid UTF-8 becomes U+FFFD.
  static Ref to(std::string_view value);
};

template <>
struct Convert<bool> {
  static Conv<bool> from(PyObject* obj);
  static Ref to(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
};

Conv<long long> int_from(PyObject* obj, long long min, long long max);
Conv<unsigned long long> uint_from(PyObject* obj, unsigned long long max);

template <>
struct Convert<std::int32_t> {
  static Conv<std::int32_t> from(PyObject* obj) { return int_from(obj, INT32_MIN, INT32_MAX); }
  static Ref to(std::int32_t v) { return Ref::steal(PyLong_FromLong(v)); }
};
template <>
struct Convert<std::int64_t> {
  static Conv<std::int64_t> from(PyObject* obj) { return int_from(obj, INT64_MIN, INT64_MAX); }
  static Ref to(std::int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }
};
template <>
struct Convert<std::uint32_t> {
  static Conv<std::uint32_t> from(PyObject* obj) { return uint_from(obj, UINT32_MAX); }
  static Ref to(std::uint32_t v) { return Ref::steal(PyLong_FromUnsignedLong(v)); }
};
template <>
struct Convert<std::uint64_t> {
  static Conv<std::uint64_t> from(PyObject* obj) { return uint_from(obj, UINT64_MAX); }
  static Ref to(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
};

template <>
struct Convert<double> {
  static Conv<double> from(PyObject* obj);
  static Ref to(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
};

template <>
struct Convert<PyObject*> {
  static Conv<PyObject*> from(PyObject* obj) { return obj; }
  static Ref to(PyObject* obj) { return Ref::borrow(obj); }
};

template <>
struct Convert<Dict> {
  static Conv<Dict> from(PyObject* obj) {
    if (!PyDict_Check(obj)) return std::unexpected(mismatch(obj, "dict"));
    return Dict{obj};
  }
};
template <>
struct Convert<List> {
  static Conv<List> from(PyObject* obj) {
    if (!PyList_Check(obj)) return std::unexpected(mismatch(obj, "list"));
    return List{obj};
  }
};

template <class T>
struct Convert<std::optional<T>> {
  static Conv<std::optional<T>> from(PyObject* obj) {
    if (obj == Py_None) return std::optional<T>();
    auto v = Convert<T>::from(obj);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static Ref to(const std::optional<T>& v) { return v ? Convert<T>::to(*v) : Ref::borrow(Py_None); }
};

// A sequence's items as borrowed references (a list or tuple itself, or a
// list made from another sequence); refuses str.
Conv<Ref> sequence_items(PyObject* obj);

template <class T>
struct Convert<std::vector<T>> {
  static Conv<std::vector<T>> from(PyObject* obj) {
    auto seq = sequence_items(obj);
    if (!seq) return std::unexpected(std::move(seq.error()));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq->get());
    PyObject** items = PySequence_Fast_ITEMS(seq->get());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto v = Convert<T>::from(items[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
  static Ref to(const std::vector<T>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < values.size(); ++i) {
      Ref item = Convert<T>::to(values[i]);
      if (!item) return Ref();
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  }
};

// Shorthands for results: a new reference, or nullptr with the error set.
inline PyObject* to_py(std::string_view v) { return Convert<std::string>::to(v).release(); }
inline PyObject* to_py(const char* v) { return Convert<std::string>::to(v).release(); }
inline PyObject* to_py(const std::string& v) { return Convert<std::string>::to(v).release(); }
template <class T>
PyObject* to_py(const T& v) {
  return Convert<T>::to(v).release();
}
inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace py
