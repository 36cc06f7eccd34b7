#include "lib/py/json.hpp"

#include <cmath>
#include <cstdint>

#include "lib/py/convert.hpp"
#include "lib/py/raise.hpp"

namespace py {
namespace {

// The json module's function `name`, borrowed; looked up once. Callers hold
// the GIL, which serialises the first look-up.
PyObject* json_function(const char* name, PyObject*& slot) {
  if (slot == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("json"));
    if (!module) return nullptr;
    slot = PyObject_GetAttrString(module.get(), name);  // kept for the process
  }
  return slot;
}

PyObject* g_dumps = nullptr;
PyObject* g_loads = nullptr;

}  // namespace

std::optional<std::string> dumps(PyObject* obj) {
  PyObject* fn = json_function("dumps", g_dumps);
  if (fn == nullptr) return std::nullopt;
  Ref text = Ref::steal(PyObject_CallOneArg(fn, obj));
  if (!text) return std::nullopt;
  auto s = Convert<std::string>::from(text.get());
  if (!s) {
    raise_argument_error("json.dumps result", s.error());
    return std::nullopt;
  }
  return std::move(*s);
}

Ref from_json_text(std::string_view text) {
  PyObject* fn = json_function("loads", g_loads);
  if (fn == nullptr) return Ref();
  Ref str = Convert<std::string>::to(text);
  if (!str) return str;
  return Ref::steal(PyObject_CallOneArg(fn, str.get()));
}

namespace {

// Past this depth the value goes the json.dumps way, which reports a cycle
// or a recursion as it always has.
constexpr int kDirectDepth = 64;

// The value json.dumps and the reader would make, built from the common
// shapes directly (exact dict with str keys, list, tuple, str, int, float,
// bool, None): that round trip through text costs more than the call it
// carries the arguments of. False, `out` left partly built, at anything else
// (a subclass, a key json.dumps converts, NaN, an int beyond 64 bits, a lone
// surrogate, a deep or cyclic value): the caller then takes the text way,
// whose results and errors stay the reference. Runs no Python code, so a
// dict cannot change while it is walked.
bool direct_json(PyObject* obj, nlohmann::json& out, int depth) {
  if (obj == Py_None) {
    out = nullptr;
    return true;
  }
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();  // a lone surrogate: the reader's error is the one to raise
      return false;
    }
    out = std::string(utf8, static_cast<std::size_t>(size));
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    // The reader keeps a non-negative integer unsigned, a negative one signed.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // the text path reads it again and raises its own
        return false;
      }
      if (v >= 0)
        out = static_cast<std::uint64_t>(v);
      else
        out = static_cast<std::int64_t>(v);
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // beyond 64 bits: the reader makes it a float
      return false;
    }
    out = static_cast<std::uint64_t>(u);
    return true;
  }
  if (PyFloat_CheckExact(obj)) {
    // json.dumps writes the shortest text that reads back as the same double.
    const double v = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }
  if (depth >= kDirectDepth) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    PyObject** items = PySequence_Fast_ITEMS(obj);
    out = nlohmann::json::array();
    auto& array = out.get_ref<nlohmann::json::array_t&>();
    array.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!direct_json(items[i], array[static_cast<std::size_t>(i)], depth + 1)) return false;
    return true;
  }
  if (PyDict_CheckExact(obj)) {
    out = nlohmann::json::object();
    auto& object = out.get_ref<nlohmann::json::object_t&>();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
      }
      if (!direct_json(value, object[std::string(utf8, static_cast<std::size_t>(size))], depth + 1))
        return false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> to_json(PyObject* obj, PyObject* error_type, std::string_view error_prefix) {
  if (nlohmann::json direct; direct_json(obj, direct, 0)) return direct;
  auto text = dumps(obj);
  if (!text) return std::nullopt;
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    raise(error_type, std::string(error_prefix) + e.what());
    return std::nullopt;
  }
}

namespace {

template <class Json>
Ref dump_and_load(const Json& value, std::string_view error_prefix) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    raise_runtime_error(std::string(error_prefix) + e.what());
    return Ref();
  }
  return from_json_text(text);
}

}  // namespace

Ref from_json(const nlohmann::json& value, std::string_view error_prefix) {
  return dump_and_load(value, error_prefix);
}

Ref from_json(const nlohmann::ordered_json& value, std::string_view error_prefix) {
  return dump_and_load(value, error_prefix);
}

bool expect_list(PyObject* obj, std::string_view error_prefix) {
  if (PyList_Check(obj)) return true;
  raise_runtime_error(std::string(error_prefix) + mismatch(obj, "list").message);
  return false;
}

bool expect_dict(PyObject* obj, std::string_view error_prefix) {
  if (PyDict_Check(obj)) return true;
  raise_runtime_error(std::string(error_prefix) + mismatch(obj, "dict").message);
  return false;
}

}  // namespace py
