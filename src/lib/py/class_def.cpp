#include "lib/py/class_def.hpp"
#include "lib/py/functions.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace py {
namespace detail {

std::string signed_doc(std::string_view name, std::string_view params_text, std::string_view doc) {
  std::string out(name);
  out += params_text;
  out += "\n--\n\n";
  out += doc;
  return out;
}

PyTypeObject* build_type(TypeTables& t, int basicsize) {
  t.slots.push_back({Py_tp_doc, const_cast<char*>(t.doc.c_str())});
  t.slots.push_back({0, nullptr});
  // A heap type keeps a pointer to the name it was made with, so the name
  // must live as long as the tables do.
  PyType_Spec type_spec{t.full_name.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        t.slots.data()};
  Ref type = Ref::steal(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  for (auto& [name, value] : t.constants) {
    Ref v = Convert<std::string>::to(value);
    if (!v || PyDict_SetItemString(tp->tp_dict, name.c_str(), v.get()) < 0) return nullptr;
  }
  if (!t.constants.empty()) PyType_Modified(tp);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

void abandon(const void* storage, std::size_t size) {
  // Never destroyed, like what the kept bytes point to.
  static auto* kept = new std::vector<std::unique_ptr<unsigned char[]>>();
  auto& bytes = kept->emplace_back(std::make_unique<unsigned char[]>(size));
  std::memcpy(bytes.get(), storage, size);
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = type->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return raise_type_error("No constructor defined for " + name);
}

int refuse_delete() {
  raise_attribute_error("can't delete attribute");
  return -1;
}

}  // namespace detail

bool Functions::add_to(PyObject* module) && {
  defs_.push_back({nullptr, nullptr, 0, nullptr});
  // The module's function objects point into the tables: keep them.
  auto* kept = new Functions(std::move(*this));
  return PyModule_AddFunctions(module, kept->defs_.data()) == 0;
}

bool add_type(PyObject* module, PyTypeObject* type) {
  if (type == nullptr) return false;
  std::string name = type->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return PyModule_AddObjectRef(module, name.c_str(), reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace py
