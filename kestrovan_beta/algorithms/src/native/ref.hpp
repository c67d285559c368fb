// Owned Python references and the error plumbing shared by every module.
//
// Ownership rules, written once:
//  * a raw PyObject* parameter is always borrowed;
//  * a function that makes a new reference returns a Ref;
//  * Py_DECREF appears only inside Ref; the C boundary ends in `return r.release();`.
//
// Errors: code inside a module throws. `require(p)` throws ErrorAlreadySet when a
// C API call failed (the Python error indicator is already set); PyError carries
// one of our own messages. The boundary guard (errors.hpp) turns both, and the
// standard C++ exceptions, into the pending Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace kb {

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// Thrown when a C API call failed and left the Python error indicator set.
struct ErrorAlreadySet {};

// Thrown to raise `type(message)`.
struct PyError {
    PyObject *type;
    std::string message;
    PyError(PyObject *t, std::string m) : type(t), message(std::move(m)) {}
};

[[noreturn]] inline void throw_error_already_set() { throw ErrorAlreadySet{}; }

// A C API call returned NULL: the error is set, leave by exception.
inline Ref require(PyObject *p) {
    if (!p) throw_error_already_set();
    return Ref::steal(p);
}

// A C API call returned -1 (or another failure code).
inline int require_status(int status) {
    if (status < 0) throw_error_already_set();
    return status;
}

inline void check_error() {
    if (PyErr_Occurred()) throw_error_already_set();
}

// printf-style message formatting through Python's own formatter, so that the
// specifiers (%.200s, %zd, %U) behave exactly as in PyErr_Format.
template <class... A>
[[noreturn]] void raise_format(PyObject *type, const char *fmt, A... args) {
    PyErr_Format(type, fmt, args...);
    throw_error_already_set();
}

}  // namespace kb
