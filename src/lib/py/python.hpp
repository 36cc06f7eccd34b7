#pragma once
// The one place that includes the interpreter's C API, so that every binding
// file sees it with the same settings.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
