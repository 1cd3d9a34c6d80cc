#include "core/calls.hpp"

#include "core/text.hpp"

#include <cstring>

namespace skarvel {

Ref lookup(Function* f, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(f->globals, name);
    if (value) return Ref::borrow(value);
    // A null from the dict means either a missing key or a failed look-up, such as a raising
    // __eq__. Only a missing key may go on to the builtins, or to the NameError below.
    if (PyErr_Occurred()) return Ref();
    value = PyDict_GetItemWithError(f->builtins, name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, message.get()));
    if (!args) return Ref();
    Ref kwargs;
    if (f->rules.name_error_has_name) {
        kwargs = Ref::steal(Py_BuildValue("{sO}", "name", name));
        if (!kwargs) return Ref();
    }
    // The exception is built by hand so that its name attribute can be set. When the rule is off,
    // kwargs stays empty and the call gets a null, meaning no keywords. If building fails, that
    // failure is the error left set.
    Ref error = Ref::steal(PyObject_Call(PyExc_NameError, args.get(), kwargs.get()));
    if (error) PyErr_SetObject(PyExc_NameError, error.get());
    return Ref();
}

namespace {

Ref pack(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(items.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    // PyTuple_SetItem takes over a reference, so each item gets one of its own and the caller's
    // stays untouched.
    for (PyObject* item : items) PyTuple_SetItem(tuple.get(), i++, Ref::borrow(item).release());
    return tuple;
}

// The type's name as the interpreter's tp_name gives it.
Ref type_display_name(PyObject* type) {
    Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
    // A heap type's tp_name is the bare name, while a static type's carries its module: type T of
    // module m gives "m.T", but int gives just "int". An empty name also leaves here, with its
    // error set.
    if (!name || (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type)) & Py_TPFLAGS_HEAPTYPE)) return name;
    Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) return Ref();
    if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) return name;
    return Ref::steal(PyUnicode_FromFormat("%S.%S", module.get(), name.get()));
}

// Whether the type defines iteration itself (a tp_iter slot).
bool has_iter_slot(PyObject* type) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // Older interpreters accept only heap types in PyType_GetSlot, so static types are judged by
    // looking for __iter__ in the dicts along their MRO.
    if (PyType_GetFlags(tp) & Py_TPFLAGS_HEAPTYPE) return PyType_GetSlot(tp, Py_tp_iter) != nullptr;
    Ref mro = Ref::steal(PyObject_GetAttrString(type, "__mro__"));
    // Failed reads answer true, which makes the caller keep the original error; its PyErr_Restore
    // also replaces whatever the read left set.
    if (!mro || !PyTuple_Check(mro.get())) return true;
    for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); i++) {
        Ref dict = Ref::steal(PyObject_GetAttrString(PyTuple_GetItem(mro.get(), i), "__dict__"));
        if (!dict) return true;
        if (PyMapping_HasKeyString(dict.get(), "__iter__")) return true;
    }
    return false;
}

void not_iterable_for_unpacking(PyObject* value) {
    PyObject *type, *val, *tb;
    // Fetching clears the error, so the checks below run without one pending. The three references
    // are now owned here and must be either released or given back to PyErr_Restore.
    PyErr_Fetch(&type, &val, &tb);
    PyObject* value_type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // Rewords only when the value truly offers no iteration. A TypeError raised inside a type's
    // own __iter__ keeps its message, as does any other exception.
    if (PyErr_GivenExceptionMatches(type, PyExc_TypeError) && !has_iter_slot(value_type) && !PySequence_Check(value)) {
        Ref name = type_display_name(value_type);
        if (name) {
            Py_XDECREF(type);
            Py_XDECREF(val);
            Py_XDECREF(tb);
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %S object", name.get());
            return;
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, val, tb);
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<PyObject*, PyObject*>> keywords) {
    Ref tuple = pack(args);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!tuple || !kwargs) return Ref();
    // A keyword given twice keeps its last value, since the dict entry is overwritten.
    for (const auto& keyword : keywords)
        if (PyDict_SetItem(kwargs.get(), keyword.first, keyword.second) < 0) return Ref();
    return Ref::steal(PyObject_Call(callable, tuple.get(), kwargs.get()));
}

namespace {

// The general join, for texts longer than a TextBuilder holds.
Ref join_pieces(std::initializer_list<TextPiece> pieces) {
    // Starts again from the first piece, so text already put in the caller's TextBuilder is not
    // reused. Returning early is fine with slots unfilled, because a tuple may be released while
    // holding nulls.
    Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(pieces.size())));
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));  // the interpreter's shared ""
    if (!tuple || !empty) return Ref();
    Py_ssize_t i = 0;
    for (const TextPiece& piece : pieces) {
        Ref item = piece.text ? Ref::borrow(piece.text)
                              : Ref::steal(PyUnicode_FromStringAndSize(piece.ascii, Py_ssize_t(piece.length)));
        if (!item) return Ref();
        PyTuple_SetItem(tuple.get(), i++, item.release());
    }
    return Ref::steal(PyUnicode_Join(empty.get(), tuple.get()));
}

}  // namespace

char* write_decimal(long long n, char* end) {
    char* at = end;
    // Through unsigned, so that the most negative value has a magnitude.
    unsigned long long magnitude =
        n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (n < 0) *--at = '-';
    return at;
}

Ref decimal_text(long long n) {
    char digits[max_decimal_digits];
    char* end = digits + sizeof digits;
    char* at = write_decimal(n, end);
    return Ref::steal(PyUnicode_DecodeLatin1(at, end - at, nullptr));
}

bool small_int_value(PyObject* value, long long* n) {
    int overflow = 0;
    *n = PyLong_AsLongLongAndOverflow(value, &overflow);
    return !overflow && !(*n == -1 && PyErr_Occurred());
}

Ref small_int_text(PyObject* value) {
    long long n;
    return small_int_value(value, &n) ? decimal_text(n) : Ref();
}

Ref labelled_text(PyObject* label, const char* label_ascii, PyObject* value) {
    long long n;
    if (PyLong_CheckExact(value) && small_int_value(value, &n)) {
        std::size_t length = std::strlen(label_ascii);
        char text[TextBuilder::capacity];
        if (length + max_decimal_digits <= sizeof text) {
            std::memcpy(text, label_ascii, length);
            char digits[max_decimal_digits];
            char* end = digits + sizeof digits;
            char* at = write_decimal(n, end);
            std::memcpy(text + length, at, std::size_t(end - at));
            return Ref::steal(PyUnicode_DecodeLatin1(text, Py_ssize_t(length + std::size_t(end - at)), nullptr));
        }
    }
    if (PyErr_Occurred()) return Ref();
    Ref form = text_form(value);
    return form ? Ref::steal(PyUnicode_Concat(label, form.get())) : Ref();
}

Ref concat(std::initializer_list<TextPiece> pieces) {
    TextBuilder out;
    for (const TextPiece& piece : pieces) {
        if (!piece.text) {
            if (!out.put_ascii(piece.ascii, piece.length)) return join_pieces(pieces);
            continue;
        }
        // Full only means the text outgrew the builder, so the general join takes over; error
        // returns empty at once without trying it.
        switch (out.put_text(piece.text)) {
            case TextBuilder::Put::done: break;
            case TextBuilder::Put::full: return join_pieces(pieces);
            case TextBuilder::Put::error: return Ref();
        }
    }
    return out.finish();
}

// Follows unpack_iterable() in Python/ceval.c (with argcntafter -1), and
// for a value that cannot be iterated the TypeError rewording of the
// UNPACK_SEQUENCE path there.
bool unpack(PyObject* value, Py_ssize_t n, Ref* targets) {
    // Only exact tuples and lists of the right length are read directly. Subclasses may define
    // their own __iter__, and a wrong length needs the iterator path for its error message.
    if ((PyTuple_CheckExact(value) && PyTuple_Size(value) == n)) {
        for (Py_ssize_t i = 0; i < n; i++) targets[i] = Ref::borrow(PyTuple_GetItem(value, i));
        return true;
    }
    if (PyList_CheckExact(value) && PyList_Size(value) == n) {
        for (Py_ssize_t i = 0; i < n; i++) targets[i] = Ref::borrow(PyList_GetItem(value, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        not_iterable_for_unpacking(value);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        targets[i] = Ref::steal(PyIter_Next(it.get()));
        if (!targets[i]) {
            // PyIter_Next gives null both at the end and on an error, and an error from the
            // iterator must not be replaced. With n = 3 and two items, i is 2 here: "expected 3,
            // got 2", and the first two targets are already assigned.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            return false;
        }
    }
    // Draws a single item beyond n, enough to prove there are too many, so an endless iterator
    // still ends here.
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

namespace {

Ref import(PyObject* module, const char* name, PyObject* fromlist, int level) {
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return Ref();
    // The module's dict serves as the globals from which a relative level finds its package.
    // Without a fromlist, importing "a.b" returns a; with a non-empty one it returns a.b.
    return Ref::steal(PyImport_ImportModuleLevelObject(text.get(), PyModule_GetDict(module), nullptr, fromlist, level));
}

// One name of `from x import name`: the attribute, else the submodule, else
// ImportError "cannot import name ...", as import_from() in Python/ceval.c.
Ref import_name(PyObject* from, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(from, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref package = Ref::steal(PyObject_GetAttrString(from, "__name__"));
    if (package && PyUnicode_Check(package.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full) return Ref();
        // During a circular import a submodule can already be in sys.modules before it is set as
        // an attribute of its package, so it is looked up there by its full name.
        Ref modules = Ref::borrow(PyImport_GetModuleDict());
        PyObject* sub = PyDict_GetItemWithError(modules.get(), full.get());
        if (sub) return Ref::borrow(sub);
        if (PyErr_Occurred()) return Ref();
    } else {
        PyErr_Clear();
        package = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!package) return Ref();
    }
    Ref path = Ref::steal(PyObject_GetAttrString(from, "__file__"));
    if (!path) PyErr_Clear();
    Ref message =
        path
            ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, package.get(), path.get()))
            : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, package.get()));
    if (!message) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, message.get()));
    // The error's name is that of the module imported from, not of the missing attribute; path is
    // None when there is no __file__.
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsO}", "name", package.get(), "path", path ? path.get() : Py_None));
    if (!args || !kwargs) return Ref();
    Ref error = Ref::steal(PyObject_Call(PyExc_ImportError, args.get(), kwargs.get()));
    if (error) PyErr_SetObject(PyExc_ImportError, error.get());
    return Ref();
}

}  // namespace

bool import_module_as(PyObject* module, const char* name) {
    Ref imported = import(module, name, nullptr, 0);
    return imported && PyObject_SetAttrString(module, name, imported.get()) == 0;
}

bool import_from(PyObject* module, const char* from, int level, std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(Py_ssize_t(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = PyUnicode_InternFromString(name);
        if (!text) return false;
        PyTuple_SetItem(fromlist.get(), i++, text);
    }
    Ref source = import(module, from, fromlist.get(), level);
    if (!source) return false;
    // Binds one name at a time, so a failure leaves the earlier names bound in the module.
    for (i = 0; i < PyTuple_Size(fromlist.get()); i++) {
        PyObject* name = PyTuple_GetItem(fromlist.get(), i);
        Ref value = import_name(source.get(), name);
        if (!value || PyObject_SetAttr(module, name, value.get()) < 0) return false;
    }
    return true;
}

}  // namespace skarvel

namespace skarvel {

Ref make_consts(std::initializer_list<const char*> texts, std::initializer_list<PyObject*> objects) {
    Ref tuple = Ref::steal(PyTuple_New(Py_ssize_t(texts.size() + objects.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    for (const char* text : texts) {
        PyObject* interned = PyUnicode_InternFromString(text);
        if (!interned) return Ref();
        PyTuple_SetItem(tuple.get(), i++, interned);
    }
    // Objects follow the texts: with three texts, the first object has index 3. The tuple takes
    // its own references to them.
    for (PyObject* object : objects) PyTuple_SetItem(tuple.get(), i++, Ref::borrow(object).release());
    return tuple;
}

}  // namespace skarvel

namespace skarvel {

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    // The new reference passes to the caller; null comes with the exception already set.
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

}  // namespace skarvel
