#pragma once
// The one include of the interpreter's headers for the extension module. The
// build defines Py_LIMITED_API (abi3, 3.11 floor); sizes in "#" formats are
// Py_ssize_t.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
