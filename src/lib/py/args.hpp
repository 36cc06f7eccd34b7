#pragma once
// Argument parsing driven by the text signature: the names and the required
// ones are read from "name($self, a, b=None)", so the signature shown to
// Python and the names the parser accepts cannot drift apart.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/py/convert.hpp"
#include "lib/py/python.hpp"

namespace py {

inline constexpr std::size_t kMaxParams = 16;

// A parsed text signature.
struct Signature {
  // "name($self, a, b=None)" or "(a, b=None)" (a class's constructor);
  // `owner` is the display name in messages ("Session.send", "Probe").
  Signature(std::string_view text_signature, std::string owner);

  std::string name;                 // "send"; empty for "(...)"
  std::string params_text;          // "($self, a, b=None)"
  std::string display;              // "Session.send()" for error messages
  std::vector<std::string> params;  // without $self/$module
  std::size_t required = 0;         // params[0..required) have no default
  std::size_t positional = 0;       // params[0..positional) may come by position (before a "*")
};

// The arguments of one call, borrowed: values[i] is nullptr when params[i]
// was not given.
class Args {
 public:
  // Parses a vectorcall (METH_FASTCALL | METH_KEYWORDS); false with TypeError set.
  bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Parses a tuple and dict (tp_new, tp_call); false with TypeError set.
  bool parse(const Signature& sig, PyObject* args, PyObject* kwargs);

  // Converts argument i into out; leaves out unchanged when it was not given
  // (so out carries the default). False with "argument '{}': {}" raised.
  template <class T>
  bool get(std::size_t i, T& out) const {
    PyObject* v = values_[i];
    if (v == nullptr) return true;
    auto c = Convert<T>::from(v);
    if (!c) {
      raise_argument_error(sig_->params[i], c.error());
      return false;
    }
    out = std::move(*c);
    return true;
  }

  PyObject* raw(std::size_t i) const { return values_[i]; }
  bool given(std::size_t i) const { return values_[i] != nullptr; }

 private:
  bool place_keyword(PyObject* key, PyObject* value);
  bool check_required() const;

  const Signature* sig_ = nullptr;
  std::array<PyObject*, kMaxParams> values_{};
};

}  // namespace py
