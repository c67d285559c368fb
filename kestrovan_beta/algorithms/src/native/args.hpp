// Argument matching for every public function and method: positional-or-keyword
// parameters only, matched as a Python function with the same parameter list
// would match them, with the binding's own messages.
#pragma once

#include <initializer_list>
#include <vector>

#include "ref.hpp"

namespace kb::py {

class Signature {
public:
    // `names` in parameter order; the first `required` have no default.
    Signature(const char *function_name, std::initializer_list<const char *> names, int required);

    // Fills `out[0..size())` with borrowed references; absent optional
    // parameters are left nullptr. Throws with the TypeError set on failure.
    void parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const;

    int size() const { return static_cast<int>(names_.size()); }
    const char *function_name() const { return function_name_; }

private:
    [[noreturn]] void raise_count(Py_ssize_t found) const;
    int find(PyObject *key) const;
    void intern() const;

    const char *function_name_;
    std::vector<const char *> names_;
    int required_;
    mutable std::vector<PyObject *> interned_;  // made on first use, kept for the process
};

// Turns a (tuple, dict) call into vectorcall form: `argv` receives the
// positional values then the keyword values (borrowed); the keyword names come
// back as a tuple (empty Ref when there are none).
Ref flatten_call(PyObject *args, PyObject *kwds, std::vector<PyObject *> &argv);

}  // namespace kb::py
