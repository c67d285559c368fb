// The module frame: multi-phase initialisation with a create step (one
// interpreter per process, no re-initialisation) and an exec step that is a
// short checklist: version warning, NumPy, types, module-level imports in
// order, functions, __test__.
//
// Each extension module links its own copy of this library, so the state below
// is the state of that one module.
#pragma once

#include <vector>

#include "function.hpp"

namespace kb::py {

// `from <module> import <attr> as <bind_as>`, or `import <module> as <bind_as>`
// when attr is nullptr.
struct ImportSpec {
    const char *module;
    const char *attr;
    const char *bind_as;
};

struct ModuleSpec {
    const char *name;         // "pairweave"
    const char *import_path;  // "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave"
    const char *source_path;  // reported by tracebacks
    std::vector<ImportSpec> imports;
    std::vector<FunctionSpec> functions;
    void (*add_types)(PyObject *module) = nullptr;  // creates and binds the extension types
};

// The PyInit_<name> body: returns the module definition for multi-phase init.
PyObject *init_module(const ModuleSpec &spec) noexcept;

// The module object of this extension (borrowed), once executed.
PyObject *this_module();
const ModuleSpec &this_spec();

// The current binding of a module-level name (module dict, then builtins);
// NameError when neither has it. New reference.
Ref global(const char *name);

// Whether the module-level `name` is still bound to what import bound.
bool still_bound(const char *name);

// What import bound to `name` (borrowed), or nullptr.
PyObject *original(const char *name);

// Calls with borrowed positional arguments.
template <class... A>
Ref call(PyObject *callable, A... args) {
    PyObject *argv[] = {nullptr, static_cast<PyObject *>(args)...};
    return require(PyObject_Vectorcall(callable, argv + 1,
                                       sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... A>
Ref call_method(PyObject *obj, const char *name, A... args) {
    Ref n = require(PyUnicode_InternFromString(name));
    PyObject *argv[] = {obj, static_cast<PyObject *>(args)...};
    return require(PyObject_VectorcallMethod(n.get(), argv,
                                             (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

// A call with positional arguments and keyword arguments given as name/value pairs.
Ref call_kw(PyObject *callable, std::initializer_list<PyObject *> args,
            std::initializer_list<std::pair<const char *, PyObject *>> kwargs);

inline Ref py_long(long long v) { return require(PyLong_FromLongLong(v)); }
inline Ref py_float(double v) { return require(PyFloat_FromDouble(v)); }
inline Ref py_str(const char *s) { return require(PyUnicode_FromString(s)); }
inline Ref getattr(PyObject *o, const char *name) { return require(PyObject_GetAttrString(o, name)); }

}  // namespace kb::py
