// A native function type that looks like a Python function to the tools
// that inspect one: name, qualname, module, doc, defaults, signature,
// pickling by qualified name, method binding and Python's argument errors.
#pragma once

#include <cstddef>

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
    int nparams;  // set by define_function() from the parameter list
    const char* params[max_params];
    Body body;
};

// A FunctionDef whose parameter count is that of `params`.
template <std::size_t N>
constexpr FunctionDef define_function(const char* name, const char* doc, const char* const (&params)[N], Body body) {
    static_assert(N <= std::size_t(max_params), "more parameters than a Function binds (max_params)");
    FunctionDef def{name, doc, int(N), {}, body};
    for (std::size_t i = 0; i < N; i++) def.params[i] = params[i];
    return def;
}

// What differs between interpreter versions for a function of this type,
// decided once from the running interpreter (see Rules::running()).
struct Rules {
    int minor;                    // 3.x of the running interpreter
    bool errors_name_qualname;    // 3.10: argument errors name the qualified name, not the creation name
    bool keywords_checked_first;  // 3.9: non-text keywords are refused before any is bound...
    bool keywords_error_unnamed;  // 3.9: ...as "keywords must be strings", without the function's name
    bool keyword_suggestions;     // 3.13: an unexpected keyword gets "Did you mean '...'?"
    bool name_error_has_name;     // 3.10: NameError carries .name
    bool traverse_visits_type;    // 3.9: instances visit their heap type from tp_traverse
    bool immutable_type;          // 3.10: Py_TPFLAGS_IMMUTABLETYPE exists
    bool gc_new_no_type_ref;      // before 3.8: PyObject_GC_New takes no reference to a heap type
    bool spec_module_in_dict;     // before 3.9: PyType_FromSpec writes __module__ into the type's dict

    static constexpr Rules for_minor(int minor) {
        Rules rules{};
        rules.minor = minor;
        rules.errors_name_qualname = minor >= 10;
        rules.keywords_checked_first = minor >= 9;
        rules.keywords_error_unnamed = minor >= 9;
        rules.keyword_suggestions = minor >= 13;
        rules.name_error_has_name = minor >= 10;
        rules.traverse_visits_type = minor >= 9;
        rules.immutable_type = minor >= 10;
        rules.gc_new_no_type_ref = minor < 8;
        rules.spec_module_in_dict = minor < 9;
        return rules;
    }
    // The rules of the interpreter this binary runs in, from Py_GetVersion().
    static Rules running();
};

struct Function {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* code_name;  // name at creation; older interpreters word errors with it
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;  // tuple, or nullptr for none
    PyObject* globals;   // the defining module's namespace
    PyObject* builtins;  // the builtins module's namespace
    PyObject* params;    // tuple of interned parameter names
    PyObject** consts;   // owned array of what the body needs: interned texts and objects
    Py_ssize_t nconsts;
    const FunctionDef* def;
    Rules rules;
};

// Creates the function type; called once by each module's execution.
Ref new_function_type(const Rules& rules);

// Creates a function of `type` over the module's namespace, holding its own
// references to the items of the tuple `consts`. Every parameter defaults
// to None.
Ref new_function(PyObject* type, PyObject* module, const FunctionDef& def, PyObject* consts, const Rules& rules);

// Creates the function and binds it in the module under its name.
[[nodiscard]] bool add_function(PyObject* module, PyObject* type, const FunctionDef& def, PyObject* consts,
                                const Rules& rules);

// True if `callable` is a Function made by this binary.
[[nodiscard]] bool is_own_function(PyObject* callable);

// `callable` as a Function made by this binary with the body `body`, or
// nullptr. Calling that body directly with every parameter given is the
// same call, without binding them.
inline Function* own_function(PyObject* callable, Body body) {
    if (!is_own_function(callable)) return nullptr;
    auto* f = reinterpret_cast<Function*>(callable);
    return f->def->body == body ? f : nullptr;
}

// Calls `callable` with keyword arguments only. A Function of this binary
// is bound directly, skipping the dict a generic call would build; anything
// else gets an ordinary call with a kwargs dict. `names` are interned texts.
Ref call_keywords(PyObject* callable, PyObject* const* names, PyObject* const* values, int n);

// Borrowed constant `i` of the function: a plain array read, no call.
inline PyObject* konst(Function* f, Py_ssize_t i) { return f->consts[i]; }

}  // namespace skarvel
