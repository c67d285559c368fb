// Function objects for public functions and methods. Built-in function objects
// cannot carry __defaults__ or __annotations__, so the modules use this small
// type: vectorcall, the metadata getsets, and a method flavour that binds to
// instances like a Python function and checks the type of `self`.
//
// Every call runs the body through the boundary guard, which adds a traceback
// entry naming "<import path>.<qualname>" in the module's source file.
#pragma once

#include "args.hpp"
#include "errors.hpp"

namespace kb::py {

struct Call {
    PyObject *self;  // the instance for a method, the module for a function
    PyObject *const *args;
    Py_ssize_t nargs;
    PyObject *kwnames;
};

using Body = Ref (*)(const Call &);

struct FunctionSpec {
    const char *name;
    Body body;
    const char *doc;
    // With a parameter table, __doc__ is its signature line followed by `doc`
    // on the next line, and __defaults__ and __annotations__ come from the table;
    // without one, __doc__ is `doc`, __defaults__ None and __annotations__ empty.
    const Params *params = nullptr;
};

// A function declared by its parameter table.
inline FunctionSpec function(const Params &params, Body body, const char *doc = nullptr) {
    return FunctionSpec{params.function_name(), body, doc, &params};
}

// A module-level function of `module`.
Ref make_function(const FunctionSpec &spec, PyObject *module, const char *import_path,
                  const char *source_path);

// A method of `owner` (qualname "<Type>.<name>"); binds to instances.
Ref make_method(const FunctionSpec &spec, PyTypeObject *owner, const char *import_path,
                const char *source_path);

// Whether `callable` is the method object that make_method built for `spec`
// (a bound method of it, or the descriptor itself): used to tell a subclass
// that overrides a method from one that inherits it.
bool is_method_of(PyObject *callable, const FunctionSpec &spec);

}  // namespace kb::py
