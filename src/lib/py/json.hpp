#pragma once
// Free-form data between Python and the core, through the interpreter's own
// json module (imported once, its dumps and loads kept for the process).
//
// Key order: Python -> core goes through nlohmann::json, whose objects keep
// their keys in byte order (the core's order for free-form values), so a dict
// comes back with its keys sorted. Core -> Python keeps the order of the JSON
// text given: core records pass their own text to from_json_text.
// Numbers: integers in [-2^63, 2^64) cross exactly; larger ones become floats.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/py/python.hpp"
#include "lib/py/ref.hpp"

namespace py {

// json.dumps(obj); nullopt with json's own exception set (it propagates
// unchanged, e.g. TypeError for an object that is not JSON serialisable).
std::optional<std::string> dumps(PyObject* obj);

// json.loads(text): the Python value, keys in the text's order; empty with
// json's exception set.
Ref from_json_text(std::string_view text);

// json.dumps(obj) read as a JSON value (the common shapes are built directly,
// to the same value). Errors of json.dumps propagate; a text
// the reader refuses (NaN, Infinity, a lone surrogate) raises `error_type` with
// `error_prefix` followed by the reader's message.
std::optional<nlohmann::json> to_json(PyObject* obj, PyObject* error_type, std::string_view error_prefix);

// A JSON value as Python, through its compact text and json.loads (an
// ordered_json keeps its insertion order, a json its byte order). A value
// that cannot be written (invalid UTF-8) raises RuntimeError `error_prefix`
// followed by the writer's message.
Ref from_json(const nlohmann::json& value, std::string_view error_prefix = "Serialization error: ");
Ref from_json(const nlohmann::ordered_json& value, std::string_view error_prefix = "Serialization error: ");

// True if obj is a list (a dict); otherwise raises RuntimeError `error_prefix`
// followed by the conversion text naming both types, and returns false.
bool expect_list(PyObject* obj, std::string_view error_prefix);
bool expect_dict(PyObject* obj, std::string_view error_prefix);

// A core record as Python through its JSON form (its own to_json, key order
// kept), checked to be the container `expect` wants (expect_list,
// expect_dict: "Unexpected result: "); nullptr with the error set otherwise.
template <class Record>
PyObject* record_as(const Record& record, bool (*expect)(PyObject*, std::string_view)) {
  Ref obj = from_json(nlohmann::ordered_json(record));
  if (!obj || !expect(obj.get(), "Unexpected result: ")) return nullptr;
  return obj.release();
}

}  // namespace py
