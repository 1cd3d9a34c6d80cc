/*
 * Builds and runs native functions that Python code can call, inspect, pickle and bind like its
 * own. new_function_type() makes the heap type, and new_function() fills an instance with the
 * parameters, defaults, constants and rules that a call reads. Each call works on a fixed array of
 * borrowed values in which null means unbound: bind_keyword() fills it, finish_binding() checks
 * the count and adds defaults, and run_body() holds the values while the body runs.
 * call_keywords() joins that path without building a dict. A failure leaves a Python error
 * pending, worded by the function's copied Rules.
 */
#include "core/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace skarvel {

namespace {

// The cast is unchecked: op must already be known to be a Function, either because a slot of this
// type was invoked or because is_own_function() said so.
Function* as_function(PyObject* op) { return reinterpret_cast<Function*>(op); }

// The name argument errors are worded with: the qualified name from 3.10
// on, the name the function was created with before.
PyObject* error_name(Function* f) { return f->rules.errors_name_qualname ? f->qualname : f->code_name; }

// A null defaults field counts as zero. The result can exceed the parameter count, since
// set_defaults() accepts a tuple of any length.
Py_ssize_t default_count(Function* f) { return f->defaults ? PyTuple_Size(f->defaults) : 0; }

// --- keyword suggestions, as the interpreter makes them from 3.13 on -------
// Follows levenshtein_distance() and _Py_CalculateSuggestions() in
// Python/suggestions.c, over the function's parameter names.

constexpr std::size_t move_cost = 2;
// Half a move, so a name that differs only in case ranks closer than one with a different letter.
constexpr std::size_t case_cost = 1;
// Bounds both names after trimming, and with them the stack buffer in levenshtein().
constexpr std::size_t max_string_size = 40;

// ASCII upper and lower case letters share their low five bits, so a difference there rules out a
// case variant at once. 'a' and 'A' both give 1 and cost 1; 'a' and '!' also both give 1, but
// lowercasing does not make them equal, so they cost 2.
std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return move_cost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a += 'a' - 'A';
    if ('A' <= b && b <= 'Z') b += 'a' - 'A';
    return a == b ? case_cost : move_cost;
}

// Computes the edit distance with a single row of costs, after trimming the common ends. A result
// above max_cost only means "too far" and need not be the exact distance. For "name" and "nmae"
// trimming leaves "am" and "ma", and the result is 4, two moves.
std::size_t levenshtein(const char* a, std::size_t a_size, const char* b, std::size_t b_size, std::size_t max_cost) {
    while (a_size && b_size && a[0] == b[0]) {
        ++a;
        ++b;
        --a_size;
        --b_size;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
        --a_size;
        --b_size;
    }
    // What is left of the longer name is purely inserted or deleted: "path" against "paths" leaves
    // one character and costs 2.
    if (a_size == 0 || b_size == 0) return (a_size + b_size) * move_cost;
    if (a_size > max_string_size || b_size > max_string_size) return max_cost + 1;
    // Keeps the shorter name in a, so the row stays small and the unsigned subtraction below
    // cannot wrap.
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    // The length difference alone needs that many insertions, a lower bound that saves filling the
    // table.
    if ((b_size - a_size) * move_cost > max_cost) return max_cost + 1;
    std::size_t buffer[max_string_size];
    std::size_t tmp = move_cost;
    // The starting row is the cost of building each prefix of a from nothing: 2, 4, 6 and so on.
    for (std::size_t i = 0; i < a_size; i++) {
        buffer[i] = tmp;
        tmp += move_cost;
    }
    std::size_t result = 0;
    for (std::size_t b_index = 0; b_index < b_size; b_index++) {
        char code = b[b_index];
        // At the start of a row, distance is the diagonal neighbour and result the left one; both
        // equal the cost of dropping the b_index characters of b already passed.
        std::size_t distance = result = b_index * move_cost;
        std::size_t minimum = static_cast<std::size_t>(-1);
        for (std::size_t index = 0; index < a_size; index++) {
            std::size_t substitute = distance + substitution_cost(code, a[index]);
            // Saves the previous row's value before it is overwritten below. It is the upper
            // neighbour now and becomes the diagonal for the next column.
            distance = buffer[index];
            std::size_t insert_delete = (result < distance ? result : distance) + move_cost;
            result = insert_delete < substitute ? insert_delete : substitute;
            buffer[index] = result;
            if (result < minimum) minimum = result;
        }
        // Costs never fall from one row to the next below the row's minimum, so no later row could
        // come back under the limit.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

// The parameter closest to `keyword`, or nullptr (borrowed). Fails only on
// an encoding error, which is then pending.
[[nodiscard]] bool suggest_parameter(Function* f, PyObject* keyword, PyObject** suggestion) {
    *suggestion = nullptr;
    // Names are compared as UTF-8 bytes, so a non-ASCII character counts as several. A keyword
    // holding a lone surrogate cannot be encoded and ends the search with that error pending.
    Ref name_bytes = Ref::steal(PyUnicode_AsUTF8String(keyword));
    if (!name_bytes) return false;
    char* name_str;
    Py_ssize_t name_size;
    if (PyBytes_AsStringAndSize(name_bytes.get(), &name_str, &name_size) < 0) return false;
    Py_ssize_t best = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < PyTuple_Size(f->params); i++) {
        PyObject* item = PyTuple_GetItem(f->params, i);
        Ref item_bytes = Ref::steal(PyUnicode_AsUTF8String(item));
        if (!item_bytes) return false;
        char* item_str;
        Py_ssize_t item_size;
        if (PyBytes_AsStringAndSize(item_bytes.get(), &item_str, &item_size) < 0) return false;
        if (name_size == item_size && std::memcmp(name_str, item_str, name_size) == 0) continue;
        // Allows changes to about a third of the characters involved. For "path" and "paths" that
        // is (4 + 5 + 3) * 2 / 6 = 4, and their distance of 2 passes.
        Py_ssize_t max_distance = (name_size + item_size + 3) * Py_ssize_t(move_cost) / 6;
        // A later parameter has to be strictly closer than the best so far, so a tie goes to the
        // earlier one.
        if (best - 1 < max_distance) max_distance = best - 1;
        if (max_distance < 0) continue;
        auto distance = Py_ssize_t(
            levenshtein(name_str, std::size_t(name_size), item_str, std::size_t(item_size), std::size_t(max_distance)));
        if (distance > max_distance) continue;
        if (!*suggestion || distance < best) {
            *suggestion = item;
            best = distance;
        }
    }
    return true;
}

// --- argument errors, worded as the interpreter words them ---------------
// Follow too_many_positional(), missing_arguments() and format_missing() in
// Python/ceval.c, for a function with positional-or-keyword parameters only.

void too_many_positional(Function* f, Py_ssize_t given) {
    // With three parameters that all have defaults and four values given, the text reads "takes
    // from 0 to 3 positional arguments but 4 were given".
    Py_ssize_t argcount = PyTuple_Size(f->params);
    Py_ssize_t defcount = default_count(f);
    Ref sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        plural = argcount != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    // A failed format has already set its own error, which stays pending in place of the
    // TypeError; the caller reports failure either way.
    if (!sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", error_name(f), sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// Names each null entry of bound below end, the index of the first parameter with a default.
// finish_binding() calls this after finding such an entry, so at least one name is collected.
void missing_arguments(Function* f, PyObject* const* bound, Py_ssize_t end) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = 0; i < end; i++) {
        if (bound[i]) continue;
        // The repr supplies the quotes around each name in the message.
        Ref repr = Ref::steal(PyObject_Repr(PyTuple_GetItem(f->params, i)));
        if (!repr || PyList_Append(names.get(), repr.get()) < 0) return;
    }
    Py_ssize_t missing = PyList_Size(names.get());
    Ref text;
    if (missing == 1) {
        text = Ref::borrow(PyList_GetItem(names.get(), 0));
    } else {
        // 'a' and 'b' / 'a', 'b', and 'c'
        Ref last = Ref::borrow(PyList_GetItem(names.get(), missing - 1));
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, missing - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!head || !sep) return;
        Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!joined) return;
        // With two names head holds just the first, giving "'a' and 'b'". With three, joined is
        // "'a', 'b'" and the format adds the last comma: "'a', 'b', and 'c'".
        text = Ref::steal(PyUnicode_FromFormat(missing == 2 ? "%U and %U" : "%U, and %U", joined.get(), last.get()));
    }
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", error_name(f), missing,
                 missing == 1 ? "" : "s", text.get());
}

void unexpected_keyword(Function* f, PyObject* keyword) {
    if (f->rules.keyword_suggestions) {
        PyObject* suggestion;
        // If the search fails, its encoding error is what the caller sees instead of the
        // TypeError.
        if (!suggest_parameter(f, keyword, &suggestion)) return;
        if (suggestion) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                         error_name(f), keyword, suggestion);
            return;
        }
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", error_name(f), keyword);
}

void keywords_not_strings(Function* f) {
    if (f->rules.keywords_error_unnamed)
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    else
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->code_name);
}

// --- binding --------------------------------------------------------------

// Binds one keyword into `bound` (borrowed references).
[[nodiscard]] bool bind_keyword(Function* f, PyObject* keyword, PyObject* value, PyObject** bound) {
    // Where the rules do not check all keywords up front, this is the check that counts, so an
    // unknown keyword earlier in the dict is reported before a later non-text one.
    if (!PyUnicode_Check(keyword)) {
        keywords_not_strings(f);
        return false;
    }
    Py_ssize_t n = PyTuple_Size(f->params);
    Py_ssize_t j = 0;
    // Parameter names are interned, so a keyword that is interned too matches by pointer and needs
    // no comparison call.
    for (; j < n; j++)
        if (PyTuple_GetItem(f->params, j) == keyword) break;
    if (j == n) {
        // Reached for unknown keywords and for texts equal to a name but stored as another object,
        // such as one built at run time. A str subclass may run its own comparison, which can
        // raise.
        for (j = 0; j < n; j++) {
            int eq = PyObject_RichCompareBool(keyword, PyTuple_GetItem(f->params, j), Py_EQ);
            if (eq < 0) return false;
            if (eq) break;
        }
    }
    if (j == n) {
        unexpected_keyword(f, keyword);
        return false;
    }
    // The entry was filled by a position or by an earlier keyword.
    if (bound[j]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", error_name(f), keyword);
        return false;
    }
    // No reference is taken here: the caller must keep value alive until run_body() holds it.
    bound[j] = value;
    return true;
}

// After positions and keywords: the count check, then the defaults.
[[nodiscard]] bool finish_binding(Function* f, Py_ssize_t nargs, PyObject** bound) {
    Py_ssize_t argcount = PyTuple_Size(f->params);
    // nargs is the full number of positions given, even though function_call() copies no more than
    // fit. Keywords are bound before this point, so a keyword error is reported ahead of a count
    // error.
    if (nargs > argcount) {
        too_many_positional(f, nargs);
        return false;
    }
    Py_ssize_t defcount = default_count(f);
    Py_ssize_t first_default = argcount - defcount;
    // Entries below nargs are already bound. With three parameters, one default and one position,
    // only index 1 is checked here.
    for (Py_ssize_t i = nargs; i < first_default; i++) {
        if (!bound[i]) {
            missing_arguments(f, bound, first_default);
            return false;
        }
    }
    // Defaults line up with the last parameters. If the tuple is longer than the parameter list,
    // its front is ignored: two parameters and three defaults give first_default -1, so parameter
    // 0 takes default 1 and parameter 1 takes default 2.
    for (Py_ssize_t i = first_default < 0 ? 0 : first_default; i < argcount; i++)
        if (!bound[i]) bound[i] = PyTuple_GetItem(f->defaults, i - first_default);
    return true;
}

// The bound values are borrowed from the caller's tuple, dict or defaults,
// which the body may change; it runs on references of its own.
Ref run_body(Function* f, PyObject* const* bound) {
    // These references are dropped when this function returns, after the body has finished with
    // bound.
    Ref held[max_params];
    Py_ssize_t argcount = PyTuple_Size(f->params);
    for (Py_ssize_t i = 0; i < argcount; i++) held[i] = Ref::borrow(bound[i]);
    // guarded() turns a C++ exception from the body into a Python error and a null result, which
    // becomes an empty Ref.
    return Ref::steal(guarded([f, bound] { return f->def->body(f, bound); }));
}

PyObject* function_call(PyObject* op, PyObject* args, PyObject* kwargs) {
    Function* f = as_function(op);
    PyObject* bound[max_params] = {};
    Py_ssize_t nargs = PyTuple_Size(args);
    Py_ssize_t argcount = PyTuple_Size(f->params);
    // Stopping at argcount keeps surplus positions from writing past the array; finish_binding()
    // still receives the true nargs and rejects them.
    for (Py_ssize_t i = 0; i < nargs && i < argcount; i++) bound[i] = PyTuple_GetItem(args, i);
    if (kwargs && PyDict_Size(kwargs) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // A separate pass makes a non-text key win over any other keyword error, wherever it
        // stands in the dict.
        if (f->rules.keywords_checked_first) {
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) {
                    keywords_not_strings(f);
                    return nullptr;
                }
            }
            // The pass above left pos at the end of the dict; without the reset nothing would be
            // bound.
            pos = 0;
        }
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!bind_keyword(f, key, value, bound)) return nullptr;
    }
    if (!finish_binding(f, nargs, bound)) return nullptr;
    return run_body(f, bound).release();
}

// --- attributes -----------------------------------------------------------

PyObject* get_name(PyObject* op, void*) { return Ref::borrow(as_function(op)->name).release(); }
PyObject* get_qualname(PyObject* op, void*) { return Ref::borrow(as_function(op)->qualname).release(); }
PyObject* get_module(PyObject* op, void*) { return Ref::borrow(as_function(op)->module).release(); }
PyObject* get_doc(PyObject* op, void*) { return Ref::borrow(as_function(op)->doc).release(); }
// Every parameter can be passed by position, so there are no keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_defaults(PyObject* op, void*) {
    Function* f = as_function(op);
    if (!f->defaults) Py_RETURN_NONE;
    return Ref::borrow(f->defaults).release();
}

// The new value is in the slot before the old one is released, because that release can run Python
// code that reads the attribute. A null value empties the slot.
int replace(PyObject** slot, PyObject* value) {
    PyObject* old = *slot;
    Py_XINCREF(value);
    *slot = value;
    Py_XDECREF(old);
    return 0;
}

int set_text(PyObject** slot, PyObject* value, const char* message) {
    // A null value is an attempt to delete the attribute. Refusing it keeps name and qualname
    // texts, which the %U formats in the errors and the repr depend on.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    return replace(slot, value);
}

int set_name(PyObject* op, PyObject* value, void*) {
    return set_text(&as_function(op)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* op, PyObject* value, void*) {
    return set_text(&as_function(op)->qualname, value, "__qualname__ must be set to a string object");
}
// Deleting the attribute stores None, so the getter still has an object to return; set_doc() does
// the same.
int set_module(PyObject* op, PyObject* value, void*) {
    return replace(&as_function(op)->module, value ? value : Py_None);
}
int set_doc(PyObject* op, PyObject* value, void*) { return replace(&as_function(op)->doc, value ? value : Py_None); }
// None and deletion both store null, which makes every parameter required from the next call on.
int set_defaults(PyObject* op, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return replace(&as_function(op)->defaults, value);
}

// inspect.signature() reads __signature__ first; building it on demand keeps
// it in step with __defaults__.
PyObject* get_signature(PyObject* op, void*) {
    // Runs inside guarded(), so an empty Ref becomes the null that the getter protocol expects,
    // with the error pending.
    return guarded([op]() -> Ref {
        Function* f = as_function(op);
        Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
        if (!inspect) return Ref();
        Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
        if (!parameter || !signature) return Ref();
        Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
        Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
        if (!kind || !empty) return Ref();
        Py_ssize_t argcount = PyTuple_Size(f->params);
        Py_ssize_t first_default = argcount - default_count(f);
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return Ref();
        for (Py_ssize_t i = 0; i < argcount; i++) {
            // Aligns defaults from the right as finish_binding() does; Parameter.empty marks a
            // parameter that has none.
            PyObject* dflt = i >= first_default ? PyTuple_GetItem(f->defaults, i - first_default) : empty.get();
            Ref args = Ref::steal(Py_BuildValue("(OO)", PyTuple_GetItem(f->params, i), kind.get()));
            // Parameter takes its default by keyword only, hence the dict beside the positional
            // name and kind.
            Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "default", dflt));
            if (!args || !kwargs) return Ref();
            Ref p = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
            if (!p || PyList_Append(list.get(), p.get()) < 0) return Ref();
        }
        return Ref::steal(PyObject_CallFunctionObjArgs(signature.get(), list.get(), nullptr));
    });
}

// An entry without a setter is read-only. The descriptors point into this table, so it has to
// outlive the type, and new_function_type() also searches it for __module__.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},  // sentinel
};

// A member, as on a Python function: assigning it is refused with the same words.
PyMemberDef function_members[] = {
    {const_cast<char*>("__globals__"), T_OBJECT_EX, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},  // sentinel
};

// pickle and copy find the function again by its qualified name in its module.
PyObject* function_reduce(PyObject* op, PyObject*) { return Ref::borrow(as_function(op)->qualname).release(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},  // sentinel
};

// Reads the current qualname, so assigning __qualname__ changes the repr.
PyObject* function_repr(PyObject* op) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

// Stored on a class, the function binds to instances as a method does.
PyObject* function_get(PyObject* op, PyObject* obj, PyObject*) {
    // Access through the class itself gives no instance, and the function is returned unbound.
    if (!obj || obj == Py_None) return Ref::borrow(op).release();
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return nullptr;
    Ref method_type = Ref::steal(PyObject_GetAttrString(types.get(), "MethodType"));
    if (!method_type) return nullptr;
    return PyObject_CallFunctionObjArgs(method_type.get(), op, obj, nullptr);
}

// Visits what the instance owns. A new PyObject field needs a line both here and in
// function_clear(), or cycles through it are never collected.
int function_traverse(PyObject* op, visitproc visit, void* arg) {
    Function* f = as_function(op);
    // Instances own a reference to their heap type; the collector expects
    // it to be visited from 3.9 on.
    if (f->rules.traverse_visits_type) Py_VISIT(Py_TYPE(op));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->code_name);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->params);
    // nconsts counts filled entries, so a null consts array is never read.
    for (Py_ssize_t i = 0; i < f->nconsts; i++) Py_VISIT(f->consts[i]);
    return 0;
}

// Serves both the collector and function_dealloc(), so it may run twice on one object: cleared
// fields are null, and a freed consts array leaves nconsts at 0.
int function_clear(PyObject* op) {
    Function* f = as_function(op);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code_name);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->params);
    if (f->consts) {
        for (Py_ssize_t i = 0; i < f->nconsts; i++) Py_CLEAR(f->consts[i]);
        PyMem_Free(f->consts);
        f->consts = nullptr;
        f->nconsts = 0;
    }
    return 0;
}

void function_dealloc(PyObject* op) {
    // Untracking comes first so that the collector cannot traverse a half-cleared object. The call
    // is harmless for one that new_function() gave up on before tracking it.
    PyObject_GC_UnTrack(op);
    function_clear(op);
    // The type is needed to find tp_free, so the instance's reference to it is dropped only after
    // the memory is freed; it may be the last one.
    PyTypeObject* type = Py_TYPE(op);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(op);
    Py_DECREF(type);
}

// Instances made from Python would miss the fields that new_function() fills and the other slots
// read, so calling the type raises.
PyObject* function_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "cannot create 'skarvel.function' instances");
    return nullptr;
}

// The Py_tp_call entry doubles as the type's identity: is_own_function() compares against it.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {0, nullptr},  // sentinel
};

// Py_TPFLAGS_IMMUTABLETYPE exists from 3.10; older interpreters leave the bit unused.
constexpr unsigned long immutable_type_flag = 1UL << 8;

}  // namespace

Rules Rules::running() {
    const char* version = Py_GetVersion();
    // For a version text starting "3.12.1", atoi reads from "12.1" and stops at the dot, giving
    // 12. Without any dot the minor is 0, which selects the oldest rules.
    const char* dot = std::strchr(version, '.');
    return for_minor(dot ? std::atoi(dot + 1) : 0);
}

Ref new_function_type(const Rules& rules) {
    PyType_Spec spec = {
        "skarvel.function",
        sizeof(Function),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                  (rules.immutable_type ? immutable_type_flag : 0)),
        function_slots,
    };
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    if (!type || !rules.spec_module_in_dict) return type;
    // Before 3.9 PyType_FromSpec stores the module part of the type's name
    // under __module__ in the type's dict, over the functions' own
    // descriptor; put the descriptor back.
    for (PyGetSetDef* getset = function_getset; getset->name; ++getset) {
        if (std::strcmp(getset->name, "__module__") != 0) continue;
        // The type can still be changed here: spec_module_in_dict applies below 3.9 and the
        // immutable flag is set from 3.10 on, so the two never meet.
        Ref descriptor = Ref::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.get()), getset));
        if (!descriptor || PyObject_SetAttrString(type.get(), "__module__", descriptor.get()) < 0) return Ref();
    }
    return type;
}

Ref new_function(PyObject* type, PyObject* module, const FunctionDef& def, PyObject* consts, const Rules& rules) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    Function* f = PyObject_GC_New(Function, tp);
    if (!f) return Ref();
    // dealloc drops a reference to the type on every version.
    if (rules.gc_new_no_type_ref) Py_INCREF(type);
    // PyObject_GC_New leaves these fields uninitialised. They have to be null before self exists,
    // since any early return below destroys the object through function_clear().
    f->name = f->qualname = f->code_name = f->module = f->doc = nullptr;
    f->defaults = f->globals = f->builtins = f->params = nullptr;
    f->consts = nullptr;
    f->nconsts = 0;
    // Only the address is kept, so def must outlive every function made from it; the rules are
    // copied.
    f->def = &def;
    f->rules = rules;
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->name = PyUnicode_InternFromString(def.name);
    if (!f->name) return Ref();
    // All three names start as one text. Later assignments replace name and qualname, while
    // code_name keeps the creation name for the older error wording.
    f->qualname = Ref::borrow(f->name).release();
    f->code_name = Ref::borrow(f->name).release();
    f->module = PyObject_GetAttrString(module, "__name__");
    f->doc = PyUnicode_FromString(def.doc);
    f->globals = Ref::borrow(PyModule_GetDict(module)).release();
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!f->module || !f->doc || !f->globals || !builtins_module) return Ref();
    f->builtins = Ref::borrow(PyModule_GetDict(builtins_module.get())).release();
    f->params = PyTuple_New(def.nparams);
    f->defaults = PyTuple_New(def.nparams);
    if (!f->builtins || !f->params || !f->defaults) return Ref();
    for (int i = 0; i < def.nparams; i++) {
        PyObject* param = PyUnicode_InternFromString(def.params[i]);
        if (!param) return Ref();
        // PyTuple_SetItem takes over the reference, so param is not released here.
        PyTuple_SetItem(f->params, i, param);
        PyTuple_SetItem(f->defaults, i, Ref::borrow(Py_None).release());
    }
    Py_ssize_t nconsts = PyTuple_Size(consts);
    // A consts argument that is not a tuple ends here, with the error from PyTuple_Size pending.
    if (nconsts < 0) return Ref();
    // At least one entry is requested even for an empty tuple, so a null result can only mean that
    // memory ran out.
    f->consts = static_cast<PyObject**>(PyMem_Malloc(std::size_t(nconsts ? nconsts : 1) * sizeof(PyObject*)));
    if (!f->consts) return Ref::steal(PyErr_NoMemory());
    for (Py_ssize_t i = 0; i < nconsts; i++) {
        f->consts[i] = Ref::borrow(PyTuple_GetItem(consts, i)).release();
        // Raised entry by entry, so nconsts never covers a slot that has not been written.
        f->nconsts = i + 1;
    }
    // Tracking comes last: from here on the collector may traverse the object, and all its fields
    // are set.
    PyObject_GC_Track(self.get());
    return self;
}

bool add_function(PyObject* module, PyObject* type, const FunctionDef& def, PyObject* consts, const Rules& rules) {
    Ref f = new_function(type, module, def, consts, rules);
    // PyModule_AddObject takes the reference only on success; on failure f still owns it and drops
    // it.
    if (!f || PyModule_AddObject(module, def.name, f.get()) < 0) return false;
    f.release();  // PyModule_AddObject took it
    return true;
}

bool is_own_function(PyObject* callable) {
    PyTypeObject* type = Py_TYPE(callable);
    // The heap check goes first because older interpreters reject static types in PyType_GetSlot
    // with an error. Comparing the slot rather than the type recognises functions of every type
    // made here, whichever module created it.
    return (PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) &&
           PyType_GetSlot(type, Py_tp_call) == reinterpret_cast<void*>(function_call);
}

Ref call_keywords(PyObject* callable, PyObject* const* names, PyObject* const* values, int n) {
    if (is_own_function(callable)) {
        Function* f = as_function(callable);
        // Comparing keywords or running the body can execute Python code that drops the caller's
        // last reference to the function.
        Ref keep = Ref::borrow(callable);
        PyObject* bound[max_params] = {};
        for (int i = 0; i < n; i++)
            if (!bind_keyword(f, names[i], values[i], bound)) return Ref();
        // With no positions, every parameter ahead of the first default has to come from names.
        if (!finish_binding(f, 0, bound)) return Ref();
        return run_body(f, bound);
    }
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!empty || !kwargs) return Ref();
    // A name given twice silently keeps its last value here, whereas the direct path above raises
    // for multiple values.
    for (int i = 0; i < n; i++)
        if (PyDict_SetItem(kwargs.get(), names[i], values[i]) < 0) return Ref();
    return Ref::steal(PyObject_Call(callable, empty.get(), kwargs.get()));
}

}  // namespace skarvel
