#pragma once
// Property helpers shared by the settings and options classes: setters whose
// TypeError names a chosen argument, single-precision floats, and the repr
// forms of switches.
#include <cstddef>
#include <optional>
#include <string_view>

#include "py/class_def.hpp"
#include "py/convert.hpp"
#include "py/os_text.hpp"

namespace binding::settings {

// A string literal as a template argument.
template <std::size_t N>
struct ArgName {
  constexpr ArgName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using record = R;
  using type = T;
};

// Get and set of a data member; a wrong value raises "argument '{Arg}': ...".
template <auto Member>
PyObject* get_member(typename MemberPointer<decltype(Member)>::record& rec) {
  using T = typename MemberPointer<decltype(Member)>::type;
  return py::Convert<T>::to(rec.*Member).release();
}
template <auto Member, ArgName Arg>
bool set_member(typename MemberPointer<decltype(Member)>::record& rec, PyObject* value) {
  using T = typename MemberPointer<decltype(Member)>::type;
  auto v = py::Convert<T>::from(value);
  if (!v) {
    py::raise_argument_error(Arg.text, v.error());
    return false;
  }
  rec.*Member = std::move(*v);
  return true;
}

// set_member for a text the core hands to the system as a C string (a path,
// a program, a session id): one holding a NUL is refused as well
// (py/os_text.hpp), and the member keeps its value.
template <auto Member, ArgName Arg>
bool set_os_text(typename MemberPointer<decltype(Member)>::record& rec, PyObject* value) {
  using T = typename MemberPointer<decltype(Member)>::type;
  auto v = py::Convert<T>::from(value);
  if (!v) {
    py::raise_argument_error(Arg.text, v.error());
    return false;
  }
  if (!py::check_os_text(Arg.text, *v)) return false;
  rec.*Member = std::move(*v);
  return true;
}

// A float narrowed to single precision, None for absent; the TypeError names "value".
template <auto Member>
PyObject* get_f32(typename MemberPointer<decltype(Member)>::record& rec) {
  const std::optional<float>& v = rec.*Member;
  return v ? PyFloat_FromDouble(static_cast<double>(*v)) : py::none();
}
template <auto Member>
bool set_f32(typename MemberPointer<decltype(Member)>::record& rec, PyObject* value) {
  auto v = py::Convert<std::optional<double>>::from(value);
  if (!v) {
    py::raise_argument_error("value", v.error());
    return false;
  }
  rec.*Member = v->has_value() ? std::optional<float>(static_cast<float>(**v)) : std::nullopt;
  return true;
}

// "true" / "false", as the reprs show switches.
constexpr std::string_view switch_text(bool on) { return on ? "true" : "false"; }

}  // namespace binding::settings
