/*
 * Turns a text signature into parameter names and counts, then binds the arguments of a call to
 * slots with the same indexes. Both `parse` overloads take one path: clear the slots, check the
 * positional count, fill by position, place the keywords, check the required ones. Args keeps a
 * pointer to the Signature and borrowed references to the values, so both must outlive its use. A
 * bad call sets TypeError and returns false, while a malformed signature throws std::logic_error.
 */
#include "lib/py/args.hpp"

#include <algorithm>
#include <stdexcept>

#include "lib/py/raise.hpp"

namespace py {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Splits "a, b=(1, 2), c='x,y'" at the commas outside brackets and quotes.
std::vector<std::string> split_params(std::string_view inner) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote) {
      // A backslash inside quotes skips the next character, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty last piece is dropped, so "()" gives no parameters.
  if (auto last = trim(inner.substr(start)); !last.empty()) out.push_back(last);
  return out;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own listing.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

Signature::Signature(std::string_view text_signature, std::string owner) {
  auto open = text_signature.find('(');
  if (open == std::string_view::npos || text_signature.back() != ')') {
    throw std::logic_error("text signature without parentheses: " + std::string(text_signature));
  }
  name = std::string(text_signature.substr(0, open));
  params_text = std::string(text_signature.substr(open));
  display = owner + "()";
  bool seen_default = false;
  bool keyword_only = false;
  // The length leaves out both parentheses: "f($self, a)" has 11 characters with `open` at 1, so 8
  // are taken, "$self, a".
  for (auto& p : split_params(text_signature.substr(open + 1, text_signature.size() - open - 2))) {
    if (p == "$self" || p == "$module" || p == "$type") continue;
    if (trim(p) == "*") {  // the parameters after it are keyword-only
      keyword_only = true;
      // In "(a, *, b)" one name is stored when the star comes, so only `a` may be given by
      // position.
      positional = params.size();
      continue;
    }
    auto eq = p.find('=');
    params.push_back(trim(p.substr(0, eq)));
    if (eq == std::string::npos) {
      // `required` is a count from the front of `params`, so it can describe the required names
      // only if none follows a default.
      if (seen_default) throw std::logic_error("required parameter after a default: " + p);
      ++required;
    } else {
      seen_default = true;
    }
  }
  if (!keyword_only) positional = params.size();
  // Args stores values in a fixed array of kMaxParams, so a longer signature would index past its
  // end.
  if (params.size() > kMaxParams)
    throw std::logic_error("too many parameters: " + std::string(text_signature));
}

bool Args::place_keyword(PyObject* key, PyObject* value) {
  for (std::size_t i = 0; i < sig_->params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig_->params[i].c_str()) != 0) continue;
    // The slot was already filled, by position or by an earlier keyword.
    if (values_[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig_->display.c_str(),
                   sig_->params[i].c_str());
      return false;
    }
    values_[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig_->display.c_str(), key);
  return false;
}

bool Args::check_required() const {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig_->required; ++i) {
    if (values_[i] == nullptr) missing.push_back(sig_->params[i]);
  }
  if (missing.empty()) return true;
  raise_type_error(sig_->display + " missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                   name_list(missing));
  return false;
}

static bool check_positional_count(const Signature& sig, Py_ssize_t nargs) {
  auto n = static_cast<std::size_t>(nargs);
  if (n <= sig.positional) return true;
  // Required keyword-only names must not count here: "(a, *, b)" has two required names but takes
  // 1 positional argument. For "(a, b=None)" and three values the text is "takes from 1 to 2
  // positional arguments but 3 were given".
  const std::size_t most = sig.positional, least = std::min(sig.required, most);
  std::string takes =
      least == most ? std::to_string(most) : "from " + std::to_string(least) + " to " + std::to_string(most);
  raise_type_error(sig.display + " takes " + takes + " positional argument" +
                   (most == 1 && least == 1 ? "" : "s") + " but " + std::to_string(n) +
                   (n == 1 ? " was" : " were") + " given");
  return false;
}

bool Args::parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sig_ = &sig;
  values_.fill(nullptr);
  // Masks off the flag bit that a vectorcall may carry in the count; the checks and indexes below
  // need the bare number.
  nargs = PyVectorcall_NARGS(nargs);
  if (!check_positional_count(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positional ones in `args`: for f(1, b=2) `nargs` is 1 and the
      // value of `b` is args[1].
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
    }
  }
  return check_required();
}

bool Args::parse(const Signature& sig, PyObject* args, PyObject* kwargs) {
  sig_ = &sig;
  values_.fill(nullptr);
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional_count(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next gives borrowed references, so the slots rely on the caller keeping `kwargs`
    // alive and unchanged.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value)) return false;
    }
  }
  return check_required();
}

}  // namespace py
