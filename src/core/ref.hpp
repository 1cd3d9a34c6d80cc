// Owning references and the error convention shared by both modules.
//
// Error convention: a function that can fail returns an empty Ref (or false)
// with the Python error already set; its caller returns at once. Only the C
// entry points turn that into nullptr / -1 for the interpreter, and they
// stop any C++ exception at the boundary (see guarded()).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The build hides every symbol by default. From 3.9 on PyMODINIT_FUNC marks
// the entry point visible; the 3.7 and 3.8 headers do not, which would leave
// PyInit_* hidden in a module built against them. Spell it out for all.
#if defined(__GNUC__) && !defined(_WIN32)
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

#include <new>
#include <type_traits>
#include <utility>

namespace skarvel {

// [[nodiscard]] on the class: every function returning a Ref warns when its
// result (and with it the error signal) is dropped.
class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;

    // A new reference handed over to this Ref.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // A borrowed reference: this Ref takes one of its own.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Takes the new value before the old one is dropped, so that a
    // destructor run by the drop never sees a half-assigned Ref.
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

namespace detail {
inline PyObject* entry_result(Ref result) noexcept { return result.release(); }
inline int entry_result(bool ok) noexcept { return ok ? 0 : -1; }
template <class T>
constexpr T entry_failure() noexcept {
    if constexpr (std::is_pointer_v<T>)
        return nullptr;
    else
        return -1;
}
}  // namespace detail

// Runs the body of a C entry point, or of anything that calls code which
// may throw: a body returning a Ref gives the new reference or nullptr, one
// returning a success bool gives 0 or -1. A C++ exception never gets past
// this point; it becomes MemoryError (bad_alloc) or SystemError.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(detail::entry_result(body())) {
    using Result = decltype(detail::entry_result(body()));
    try {
        return detail::entry_result(body());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in skarvel");
    }
    return detail::entry_failure<Result>();
}

}  // namespace skarvel
