// Name look-up, calls, imports and unpacking as interpreted code does them,
// with the interpreter's own error wording.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "core/function.hpp"

namespace skarvel {

// `name` in the function's module namespace, else among the builtins, at
// the moment of the call; NameError "name 'x' is not defined" otherwise.
Ref lookup(Function* f, PyObject* name);

inline Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }
// obj.name for a name that no module has as an attribute of its type (as
// every name read this way here): an exact module answers from its
// namespace, as the interpreter's own specialised read of a module
// attribute does. Anything else, or a name missing there (a module
// __getattr__, the AttributeError), takes the general attribute read.
inline Ref module_attr(PyObject* obj, PyObject* name) {
    if (PyModule_CheckExact(obj)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return Ref();
    }
    return getattr(obj, name);
}

inline Ref getitem(PyObject* obj, PyObject* key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// Room for the decimal digits of any long long, with its sign.
constexpr std::size_t max_decimal_digits = 24;

// Writes the decimal digits of n to end backwards; returns their start.
char* write_decimal(long long n, char* end);

// The decimal digits of n as a text.
Ref decimal_text(long long n);

// The value of an exact int, if it fits in a long long; false otherwise,
// with an error set only if reading it failed.
[[nodiscard]] bool small_int_value(PyObject* value, long long* n);

// The decimal digits of an exact int that fits in a long long; an empty
// Ref with no error set for any other int.
Ref small_int_text(PyObject* value);

// The text an f-string gives for {value}: format(value, ''). An exact str
// is itself; for an exact int or float an empty format is str(value), so
// the __format__ look-up and call are skipped, and an int that fits in 64
// bits is written here.
inline Ref text_form(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    if (PyLong_CheckExact(value)) {
        Ref digits = small_int_text(value);
        if (digits || PyErr_Occurred()) return digits;
        return Ref::steal(PyObject_Str(value));
    }
    if (PyFloat_CheckExact(value)) return Ref::steal(PyObject_Str(value));
    return Ref::steal(PyObject_Format(value, nullptr));
}

// callable(arg, ...) with positional arguments only; the interpreter passes
// them on its fast calling path where the callee has one, without a tuple.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    return Ref::steal(PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr));
}

// Calls with positional arguments and keywords (interned names).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<PyObject*, PyObject*>> keywords);

// One piece of a joined text: a str, or ASCII text from the source.
struct TextPiece {
    PyObject* text = nullptr;
    const char* ascii = nullptr;
    std::size_t length = 0;

    TextPiece(PyObject* str) noexcept : text(str) {}
    template <std::size_t N>
    TextPiece(const char (&literal)[N]) noexcept : ascii(literal), length(N - 1) {}
};

// The pieces joined together, in order, as an f-string joins its pieces:
// written into one new str, without a tuple or a separator.
Ref concat(std::initializer_list<TextPiece> pieces);

// `a, b, ... = value` for `n` targets, worded as the interpreter words a
// failed unpacking.
[[nodiscard]] bool unpack(PyObject* value, Py_ssize_t n, Ref* targets);

// `import name` / `from name import a, b`, resolved against the module's
// namespace (`level` 1 is a package-relative import). The names are bound
// in the module in order.
[[nodiscard]] bool import_module_as(PyObject* module, const char* name);
[[nodiscard]] bool import_from(PyObject* module, const char* from, int level, std::initializer_list<const char*> names);

}  // namespace skarvel

namespace skarvel {

// The constants tuple of a module's functions: the texts, interned, in
// order, followed by the objects.
Ref make_consts(std::initializer_list<const char*> texts, std::initializer_list<PyObject*> objects);

// f"{label}{value}" for the text `label`, whose characters `label_ascii`
// spells in ASCII: an int that fits in a long long is written straight
// after them into one new text.
Ref labelled_text(PyObject* label, const char* label_ascii, PyObject* value);

// logging.debug(label + text form of the value `get()` gives), in the order
// interpreted code takes: `logging` and its `debug` are looked up first.
template <class Get>
[[nodiscard]] bool debug_record(Function* f, PyObject* logging_name, PyObject* debug_name, PyObject* label,
                                const char* label_ascii, Get&& get) {
    Ref logging = lookup(f, logging_name);
    if (!logging) return false;
    Ref debug = module_attr(logging.get(), debug_name);
    if (!debug) return false;
    Ref value = get();
    if (!value) return false;
    Ref message = labelled_text(label, label_ascii, value.get());
    return message && call(debug.get(), message.get());
}

}  // namespace skarvel

namespace skarvel {

// The create step of a module: a plain module named after its spec.
PyObject* create_module(PyObject* spec, PyModuleDef* def);

}  // namespace skarvel
