// A native function type that looks like a Python function to the tools
// that inspect one: name, qualname, module, doc, defaults, signature,
// pickling by qualified name, method binding and Python's argument errors.
#pragma once

#include "core/ref.hpp"

namespace skarvel {

struct Function;

// The body receives exactly one borrowed reference per parameter, already
// bound from positions, keywords and defaults. It returns a new reference,
// or an empty Ref with the error set.
using Body = Ref (*)(Function* self, PyObject* const* args);

constexpr int max_params = 8;

struct FunctionDef {
    const char* name;
    const char* doc;
    int nparams;
    const char* params[max_params];
    Body body;
};

struct Function {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* code_name;   // name at creation; older interpreters word errors with it
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;    // tuple, or nullptr for none
    PyObject* globals;     // the defining module's namespace
    PyObject* builtins;    // the builtins module's namespace
    PyObject* params;      // tuple of interned parameter names
    PyObject* consts;      // what the body needs: interned texts and objects
    const FunctionDef* def;
    int py_minor;          // minor version of the running interpreter (3.x)
};

// Creates the function type; called once by each module's execution.
Ref new_function_type();

// Creates a function of `type` over the module's namespace. Every parameter
// defaults to None.
Ref new_function(PyObject* type, PyObject* module, const FunctionDef& def, PyObject* consts);

// Creates the function and binds it in the module under its name.
bool add_function(PyObject* module, PyObject* type, const FunctionDef& def, PyObject* consts);

// True if `callable` is a Function made by this binary.
bool is_own_function(PyObject* callable);

// Calls `callable` with keyword arguments only. A Function of this binary
// is bound directly, skipping the dict a generic call would build; anything
// else gets an ordinary call with a kwargs dict. `names` are interned texts.
Ref call_keywords(PyObject* callable, PyObject* const* names, PyObject* const* values, int n);

// Borrowed item `i` of the function's constants.
inline PyObject* konst(Function* f, Py_ssize_t i) { return PyTuple_GetItem(f->consts, i); }

// The running interpreter's minor version (3.x), read from Py_GetVersion().
int interpreter_minor();

}  // namespace skarvel
