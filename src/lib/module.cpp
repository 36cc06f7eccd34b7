// The extension module qavo_code: registers its classes and functions and
// starts nothing else.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "qavo_code",
    "QAVO Code - Native AI coding agent library for Python.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qavo_code() { return PyModule_Create(&g_module); }
