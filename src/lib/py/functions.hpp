#pragma once
// Module-level functions, added to a module in the order given:
//   py::Functions fns;
//   fns.add<&builtin_skills>("builtin_skills()", "Return ...");
//   std::move(fns).add_to(module);
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "lib/py/args.hpp"
#include "lib/py/python.hpp"
#include "lib/py/slots.hpp"

namespace py {

class Functions {
 public:
  // Fn(const Args&) or Fn() -> PyObject*; text_signature "name(a, b=None)".
  template <auto Fn>
  Functions& add(std::string_view text_signature, std::string_view doc) {
    using F = detail::Function<Fn>;
    auto& sig = signatures_.emplace_back(text_signature,
                                         std::string(text_signature.substr(0, text_signature.find('('))));
    F::sig = &sig;
    auto& name = strings_.emplace_back(sig.name);
    auto& full_doc = strings_.emplace_back(detail::signed_doc(sig.name, sig.params_text, doc));
    defs_.push_back(
        {name.c_str(),
         sig.params.empty() ? detail::as_cfunction(&F::noargs) : detail::as_cfunction(&F::fastcall),
         sig.params.empty() ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS, full_doc.c_str()});
    return *this;
  }
  // Adds the functions to module; false with the error set. The tables are
  // kept for the process.
  bool add_to(PyObject* module) &&;

 private:
  std::deque<Signature> signatures_;
  std::deque<std::string> strings_;
  std::vector<PyMethodDef> defs_;
};

}  // namespace py
