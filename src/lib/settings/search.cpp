// The web-search settings classes. No session option takes them; they carry
// the fields of the configuration file's search settings, stored by value
// (every read of a nested setting is a copy).
#include <charconv>
#include <cmath>
#include <string>

#include "lib/py/class_def.hpp"
#include "lib/settings/fields.hpp"
#include "lib/settings/settings.hpp"

namespace binding::settings {
namespace {

// Whole numbers without a fraction ("1"), others in their shortest form ("0.5").
std::string shortest_decimal(double v) {
  // Handled before to_chars, which would spell it "nan".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Large enough for a finite double in fixed form: the largest has 309 digits before the point,
  // and 5e-324 takes 326 characters.
  char buf[512];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // fixed format keeps it from choosing an exponent for very large or small values.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// Arguments not given keep the record's initial values, 3 and 60, which the signature string in
// search_health_config_type repeats.
std::optional<SearchHealthConfig> health_new(const py::Args& a) {
  SearchHealthConfig h;
  if (!a.get(0, h.max_failures) || !a.get(1, h.suspend_seconds)) return std::nullopt;
  return h;
}

PyObject* health_repr(SearchHealthConfig& h) {
  return py::to_py("SearchHealthConfig(max_failures=" + std::to_string(h.max_failures) +
                   ", suspend_seconds=" + std::to_string(h.suspend_seconds) + ")");
}

// A timeout left out stays an empty optional, which is distinct from 0.
std::optional<SearchEngineConfig> engine_new(const py::Args& a) {
  SearchEngineConfig e;
  if (!a.get(0, e.enabled) || !a.get(1, e.weight) || !a.get(2, e.timeout)) return std::nullopt;
  return e;
}

// The defaults print as "SearchEngineConfig(enabled=true, weight=1, timeout=None)". The test is
// for presence, so a timeout of 0 prints as "Some(0)".
PyObject* engine_repr(SearchEngineConfig& e) {
  return py::to_py("SearchEngineConfig(enabled=" + std::string(switch_text(e.enabled)) +
                   ", weight=" + shortest_decimal(e.weight) +
                   ", timeout=" + (e.timeout ? "Some(" + std::to_string(*e.timeout) + ")" : "None") + ")");
}

// A copy of a nested setting as its own Python object.
template <class R>
PyObject* copy_to_py(const R& value) {
  return py::Class<R>::create(value).release();
}

// None, or a copy of a SearchHealthConfig; false with TypeError naming `arg`.
bool read_health(PyObject* value, std::string_view arg, std::optional<SearchHealthConfig>& out) {
  // None clears a value set earlier, so assigning None to the property removes the health
  // settings.
  if (value == Py_None) {
    out.reset();
    return true;
  }
  auto health = py::Class<SearchHealthConfig>::from(value);
  if (!health) {
    py::raise_argument_error(arg, health.error());
    return false;
  }
  // Copies the record out of the Python object, so later changes to that object do not reach the
  // configuration. On the error path above, `out` keeps its old value.
  out = **health;
  return true;
}

std::optional<SearchConfig> search_new(const py::Args& a) {
  SearchConfig c;
  if (!a.get(0, c.timeout)) return std::nullopt;
  // given() comes first, so raw(1) is used only for an argument that was passed. Leaving health
  // out and passing None both end with no health settings.
  if (a.given(1) && !read_health(a.raw(1), "health", c.health)) return std::nullopt;
  return c;
}

// With a copy returned, cfg.health.max_failures = 9 changes only the temporary object. To change
// the configuration, edit the copy and assign it back.
PyObject* get_health(SearchConfig& c) { return c.health ? copy_to_py(*c.health) : py::none(); }
bool set_health(SearchConfig& c, PyObject* value) { return read_health(value, "value", c.health); }

// Adds an engine or replaces the one of that name. The type of config is checked before the map is
// touched, so a wrong object adds no entry.
PyObject* set_engine(SearchConfig& c, const py::Args& a) {
  std::string name;
  if (!a.get(0, name)) return nullptr;
  auto engine = py::Class<SearchEngineConfig>::from(a.raw(1));
  if (!engine) return py::raise_argument_error("config", engine.error());
  // Stores a copy: editing the Python engine object later needs another set_engine call to take
  // effect.
  c.engines[std::move(name)] = **engine;
  return py::none();
}

PyObject* get_engine(SearchConfig& c, const py::Args& a) {
  std::string name;
  if (!a.get(0, name)) return nullptr;
  // Uses find because operator[] would insert a default engine for an unknown name, which
  // engine_names would then list.
  auto it = c.engines.find(name);
  // An unknown name gives None, not an exception.
  return it == c.engines.end() ? py::none() : copy_to_py(it->second);
}

// The names come in the map's sorted order, not the order of insertion: adding "b" and then "a"
// gives ["a", "b"].
PyObject* engine_names(SearchConfig& c) {
  std::vector<std::string> names;
  for (const auto& entry : c.engines) names.push_back(entry.first);
  return py::to_py(names);
}

// Shows the number of engines and whether health is set, not their contents: a default object
// prints "SearchConfig(timeout=10, engines=0, health=false)".
PyObject* search_repr(SearchConfig& c) {
  return py::to_py("SearchConfig(timeout=" + std::to_string(c.timeout) +
                   ", engines=" + std::to_string(c.engines.size()) +
                   ", health=" + std::string(switch_text(c.health.has_value())) + ")");
}

}  // namespace

PyTypeObject* search_config_type() {
  using C = SearchConfig;
  // Its reads make objects of the two nested classes.
  if (search_engine_config_type() == nullptr || search_health_config_type() == nullptr) return nullptr;
  // Both nested types exist by now. Neither of their functions calls back into this one, so the
  // builds cannot form a cycle.
  return py::Class<C>::get_or_build([] {
    return py::ClassDef<C>("SearchConfig", "(timeout=10, health=None)",
                           "Search engine configuration (qavo-search integration).")
        .init<&search_new>()
        .method<&set_engine, py::Borrow::Exclusive>("set_engine($self, name, config)",
                                                    "Set engine configuration.")
        .method<&get_engine>("get_engine($self, name)", "Get engine configuration.")
        .method<&engine_names>("engine_names($self)", "Get all engine names.")
        .field<&C::timeout>("timeout", nullptr)
        .property<&get_health, &set_health>("health", nullptr)
        .repr<&search_repr>();
  });
}

PyTypeObject* search_engine_config_type() {
  using E = SearchEngineConfig;
  return py::Class<E>::get_or_build([] {
    return py::ClassDef<E>("SearchEngineConfig", "(enabled=True, weight=1.0, timeout=None)",
                           "Configuration for a search engine.")
        .init<&engine_new>()
        .field<&E::enabled>("enabled", nullptr)
        .field<&E::weight>("weight", nullptr)
        .field<&E::timeout>("timeout", nullptr)
        .repr<&engine_repr>();
  });
}

PyTypeObject* search_health_config_type() {
  using H = SearchHealthConfig;
  return py::Class<H>::get_or_build([] {
    return py::ClassDef<H>("SearchHealthConfig", "(max_failures=3, suspend_seconds=60)",
                           "Health monitor configuration for search engines.")
        .init<&health_new>()
        .field<&H::max_failures>("max_failures", nullptr)
        .field<&H::suspend_seconds>("suspend_seconds", nullptr)
        .repr<&health_repr>();
  });
}

}  // namespace binding::settings
