// _binding_selfcheck: one blocking call through every step of the calling
// convention, with a JSON value going Python -> core -> Python.
#include "selfcheck/selfcheck.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/log.hpp"
#include "py/blocking.hpp"
#include "py/json.hpp"

namespace binding::selfcheck {
namespace {

// The value makes a trip through the blocking pool, as core work that blocks
// would; `fail` turns the outcome into a core failure.
qavo::rt::Task<qavo::Result<nlohmann::json>> round_trip(nlohmann::json value,
                                                        std::optional<std::string> fail) {
  // Named, not a temporary: g++ 12 mishandles a lambda temporary that lives
  // across a co_await.
  auto carry = [v = std::move(value)]() mutable { return std::move(v); };
  nlohmann::json back = co_await qavo::rt::spawn_blocking(std::move(carry));
  if (fail) co_return std::unexpected(qavo::CodeError::config(*fail));
  co_return back;
}

PyObject* binding_selfcheck(const py::Args& a) {
  PyObject* value = nullptr;
  std::optional<std::string> fail;
  if (!a.get(0, value) || !a.get(1, fail)) return nullptr;
  auto json = py::to_json(value, PyExc_ValueError, "Invalid JSON: ");
  if (!json) return nullptr;
  auto out =
      py::call_blocking_result("Selfcheck failed: ", [v = std::move(*json), f = std::move(fail)]() mutable {
        return round_trip(std::move(v), std::move(f));
      });
  if (!out) return nullptr;
  return py::from_json(*out).release();
}

// Writes `count` core log records, from this thread, and leaves them to the
// log bridge's next delivery.
PyObject* selfcheck_log(const py::Args& a) {
  std::string level_name, message;
  std::uint32_t count = 1;
  if (!a.get(0, level_name) || !a.get(1, message) || !a.get(2, count)) return nullptr;
  using qavo::trace::Level;
  std::optional<Level> level;
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (qavo::trace::level_name(l) == level_name) level = l;
  }
  if (!level) return py::raise_value_error("level must be DEBUG, INFO, WARN or ERROR");
  for (std::uint32_t i = 0; i < count; ++i) qavo::trace::log(*level, message, {{"n", i}});
  return py::none();
}

PyObject* binding_selfcheck_probe() {
  PyTypeObject* type = probe_type();
  return type ? Py_NewRef(reinterpret_cast<PyObject*>(type)) : nullptr;
}

}  // namespace

void add_functions(py::Functions& fns) {
  fns.add<&binding_selfcheck>(
      "_binding_selfcheck(value, fail=None)",
      "Internal self-check of the binding layer; not part of the API.\n\n"
      "Sends `value` through json.dumps into a core JSON value, releases the GIL\n"
      "while a coroutine carries it through the runtime's blocking pool, and\n"
      "returns it through json.loads. With `fail` set, the coroutine fails with\n"
      "a configuration error instead, raised as RuntimeError \"Selfcheck failed: {}\".");
  fns.add<&binding_selfcheck_probe>(
      "_binding_selfcheck_probe()",
      "Internal: the unexported class _SelfcheckProbe of the binding's own tests.");
  fns.add<&selfcheck_log>("_selfcheck_log(level, message, count=1)",
                          "Internal: writes `count` core log records at `level` (DEBUG, INFO, WARN, ERROR)\n"
                          "with the field n=0, 1, ...; they reach logging.getLogger(\"qavo_code\") at the\n"
                          "log bridge's next delivery.");
  add_event_functions(fns);
}

}  // namespace binding::selfcheck
