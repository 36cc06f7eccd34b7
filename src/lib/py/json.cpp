#include "lib/py/json.hpp"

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

std::optional<nlohmann::json> to_json(PyObject* obj, PyObject* error_type, std::string_view error_prefix) {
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
