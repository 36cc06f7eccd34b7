/*
 * Turns Python objects into C++ strings, bools, numbers and item sequences, and C++ text back into
 * str, all with the GIL held. A failed conversion to C++ does not leave a Python exception
 * pending: it is fetched into a ConvError carrying the class and text, which the caller passes on
 * as a value. raise_argument_error turns such a value back into a Python exception once the
 * argument's name is known. The integer types share int_from and uint_from, which differ only in
 * the bounds they are given.
 */
#include "py/convert.hpp"

#include <fmt/format.h>

#include "py/raise.hpp"

namespace py {
namespace {

// numpy's boolean scalar ("numpy.bool_"; "numpy.bool" from numpy 2 on),
// recognised by its type name so that numpy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  const std::string_view name = Py_TYPE(obj)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

// The UTF-8 encoder's failure as a ValueError that names the offending code
// point: the UnicodeEncodeError itself cannot be raised again from a message
// alone (its constructor takes five arguments).
ConvError surrogate_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch hands over ownership of all three references, so each goes into a Ref, which
  // releases it on both return paths.
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  Py_ssize_t start = 0;
  Ref text = Ref::steal(v ? PyUnicodeEncodeError_GetObject(v.get()) : nullptr);
  if (!text || PyUnicodeEncodeError_GetStart(v.get(), &start) < 0 ||
      start >= PyUnicode_GetLength(text.get())) {
    PyErr_Clear();
    return {PyExc_ValueError, "str is not valid UTF-8 (it holds a lone surrogate)"};
  }
  return {PyExc_ValueError, fmt::format("str is not valid UTF-8: lone surrogate U+{:04X} at index {}",
                                        static_cast<unsigned>(PyUnicode_ReadChar(text.get(), start)), start)};
}

}  // namespace

std::string type_name(PyObject* obj) {
  std::string name = Py_TYPE(obj)->tp_name;
  // "numpy.bool_" becomes "bool_"; a name without a dot, such as "int", stays whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

ConvError mismatch(PyObject* obj, std::string_view target) {
  return {PyExc_TypeError,
          "'" + type_name(obj) + "' object cannot be converted to '" + std::string(target) + "'"};
}

ConvError take_conv_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return {PyExc_SystemError, "attempted to fetch exception but none was set"};
  PyErr_NormalizeException(&type, &value, &tb);
  Ref v = Ref::steal(value), trace = Ref::steal(tb);
  // ConvError takes its own reference to the class, so the fetched one is dropped right after.
  ConvError err(type, {});
  Py_DECREF(type);
  Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  Py_ssize_t size = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  // When str() of the exception itself fails, that second error is cleared and the message stays
  // empty; the original class is still reported.
  if (s == nullptr) {
    PyErr_Clear();
  } else {
    err.message.assign(s, static_cast<std::size_t>(size));
  }
  return err;
}

PyObject* raise_argument_error(std::string_view name, const ConvError& err) {
  return raise(err.type.get(), "argument '" + std::string(name) + "': " + err.message);
}

Conv<std::string> Convert<std::string>::from(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::unexpected(mismatch(obj, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // fails on lone surrogates
  if (data == nullptr) {
    // Only the encoder's own error is reworded; others, such as MemoryError, keep their class.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::unexpected(take_conv_error());
    return std::unexpected(surrogate_error());
  }
  return std::string(data, static_cast<std::size_t>(size));
}

Ref Convert<std::string>::to(std::string_view value) {
  return Ref::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

Conv<bool> Convert<bool>::from(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::unexpected(take_conv_error());
    return truth == 1;
  }
  return std::unexpected(mismatch(obj, "bool"));
}

Conv<long long> int_from(PyObject* obj, long long min, long long max) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);  // uses __index__, refuses float
  // -1 is also a valid result, so only a pending exception marks it as a failure.
  if (v == -1 && PyErr_Occurred()) return std::unexpected(take_conv_error());
  // Overflow needs its own test: for 2**70 the call returns -1 without an exception, and -1 would
  // pass the range check of a signed type.
  if (overflow != 0 || v < min || v > max) {
    return std::unexpected(
        ConvError{PyExc_OverflowError, "Python int too large to convert to the C integer type"});
  }
  return v;
}

Conv<unsigned long long> uint_from(PyObject* obj, unsigned long long max) {
  // PyLong_AsUnsignedLongLong accepts only int objects, so __index__ is applied first; a float
  // fails here with TypeError.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(take_conv_error());
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());  // OverflowError when negative
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(take_conv_error());
  if (v > max) {
    return std::unexpected(
        ConvError{PyExc_OverflowError, "Python int too large to convert to the C integer type"});
  }
  return v;
}

Conv<double> Convert<double>::from(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return std::unexpected(take_conv_error());
  return v;
}

Conv<Ref> sequence_items(PyObject* obj) {
  // A str passes the sequence check too and would otherwise be split into one-character items.
  if (PyUnicode_Check(obj))
    return std::unexpected(ConvError{PyExc_TypeError, "Can't extract `str` to `Vec`"});
  if (!PySequence_Check(obj)) return std::unexpected(mismatch(obj, "Sequence"));
  Ref seq = Ref::steal(PySequence_Fast(obj, ""));
  if (!seq) return std::unexpected(take_conv_error());
  return seq;
}

}  // namespace py
