#include "args.hpp"

namespace kb::py {

Signature::Signature(const char *function_name, std::initializer_list<const char *> names,
                     int required)
    : function_name_(function_name), names_(names), required_(required) {}

void Signature::intern() const {
    if (!interned_.empty() || names_.empty()) return;
    std::vector<PyObject *> made;
    for (const char *n : names_) {
        PyObject *s = PyUnicode_InternFromString(n);
        if (!s) {
            for (PyObject *m : made) Py_DECREF(m);
            throw_error_already_set();
        }
        made.push_back(s);
    }
    interned_ = std::move(made);
}

void Signature::raise_count(Py_ssize_t found) const {
    const Py_ssize_t total = size();
    const bool exact = required_ == total;
    Py_ssize_t expected;
    const char *how;
    if (found < required_) {
        expected = required_;
        how = "at least";
    } else {
        expected = total;
        how = "at most";
    }
    if (exact) how = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name_, how, expected, expected == 1 ? "" : "s", found);
}

// Index of the parameter named `key`, or -1: the interned pointer first, then
// the value.
int Signature::find(PyObject *key) const {
    for (int i = 0; i < size(); ++i)
        if (interned_[i] == key) return i;
    for (int i = 0; i < size(); ++i) {
        int eq = PyUnicode_Compare(interned_[i], key);
        if (eq == -1 && PyErr_Occurred()) throw_error_already_set();
        if (eq == 0) return i;
    }
    return -1;
}

void Signature::parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **out) const {
    intern();
    const int total = size();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > total) raise_count(nargs);
    for (int i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (nkw == 0) {
        if (nargs < required_) raise_count(nargs);
        return;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k)))
            raise_format(PyExc_TypeError, "%.200s() keywords must be strings", function_name_);
    PyObject *const *kwvalues = args + nargs;
    // Parameters not given by position are taken from the keywords in order; a
    // missing required one is reported before any keyword is judged.
    Py_ssize_t used = 0;
    for (int i = static_cast<int>(nargs); i < total; ++i) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (key == interned_[i] || PyUnicode_Compare(key, interned_[i]) == 0) {
                out[i] = kwvalues[k];
                ++used;
                break;
            }
        }
        check_error();
        if (!out[i] && i < required_) raise_count(i);
    }
    if (used == nkw) return;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int idx = find(key);
        if (idx < 0)
            raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         function_name_, key);
        if (idx < nargs)
            raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function_name_, key);
    }
}

Ref flatten_call(PyObject *args, PyObject *kwds, std::vector<PyObject *> &argv) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    argv.clear();
    argv.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) argv.push_back(PyTuple_GET_ITEM(args, i));
    if (nkw == 0) return Ref();
    Ref names = require(PyTuple_New(nkw));
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
        argv.push_back(value);
    }
    return names;
}

}  // namespace kb::py
