// The module frame: multi-phase initialisation with a create step (one
// interpreter per process, no re-initialisation) and an exec step that is a
// short checklist: version warning, NumPy, types, module-level imports in
// order, functions, __test__.
//
// Each extension module links its own copy of this library, so the state below
// is the state of that one module.
#pragma once

#include <cstddef>
#include <type_traits>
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

// The module-level names a module's functions read at call time (imports and
// the module's own functions), declared once per module as an enum and a
// table of the same names in the same order:
//
//     enum class Name { np, DistanceMetric };
//     constexpr py::Names<Name, 2> kNames{{{Name::np, "np"}, {Name::DistanceMetric, "DistanceMetric"}}};
//
// An entry out of order fails to compile; a name the module does not bind
// fails the import. Import resolves each name once (its interned key and the
// object bound to it); calls then look names up by enum, never by spelling.
template <class E>
struct NameEntry {
    E id;
    const char *text;
};

template <class E, std::size_t N>
struct Names {
    static_assert(std::is_enum_v<E>);
    const char *text[N];
    consteval Names(const NameEntry<E> (&entries)[N]) : text{} {
        for (std::size_t i = 0; i < N; ++i) {
            if (static_cast<std::size_t>(entries[i].id) != i) throw "entries must follow the enum's order";
            text[i] = entries[i].text;
        }
    }
    std::vector<const char *> list() const { return {text, text + N}; }
};

struct ModuleSpec {
    const char *name;         // "pairweave"
    const char *import_path;  // "kestrovan_beta.algorithms.src.algorithm2.binaries.pairweave"
    const char *source_path;  // reported by tracebacks
    std::vector<ImportSpec> imports;
    std::vector<FunctionSpec> functions;
    void (*add_types)(PyObject *module) = nullptr;  // creates and binds the extension types
    std::vector<const char *> names = {};           // Names::list() of the module's name enum
};

// The PyInit_<name> body: returns the module definition for multi-phase init.
PyObject *init_module(const ModuleSpec &spec) noexcept;

const ModuleSpec &this_spec();

namespace detail {
Ref global_at(std::size_t index);
bool still_bound_at(std::size_t index);
}  // namespace detail

// The current binding of a listed name (module dict, then builtins); NameError
// when neither has it. New reference.
template <class E>
    requires std::is_enum_v<E>
Ref global(E name) {
    return detail::global_at(static_cast<std::size_t>(name));
}

// Whether the module attribute `name` is still the very object import bound:
// a rebinding after import (even to an equal object) turns the answer false.
template <class E>
    requires std::is_enum_v<E>
bool still_bound(E name) {
    return detail::still_bound_at(static_cast<std::size_t>(name));
}

// Calls with borrowed positional arguments.
template <class... A>
Ref call(PyObject *callable, A... args) {
    PyObject *argv[] = {nullptr, static_cast<PyObject *>(args)...};
    return require(PyObject_Vectorcall(callable, argv + 1,
                                       sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// An interned method or attribute name made on first use and kept for the
// life of the process: `static PyObject *copy = py::interned("copy");`.
PyObject *interned(const char *s);

// The interned string of a name spelt in the code (a string literal), from a
// small cache kept for the process: attribute and keyword names made once.
PyObject *name_of(const char *literal);

// `obj.<name>(args...)` with a name made by interned().
template <class... A>
Ref call_method(PyObject *obj, PyObject *name, A... args) {
    PyObject *argv[] = {obj, static_cast<PyObject *>(args)...};
    return require(PyObject_VectorcallMethod(name, argv,
                                             (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

// The same with the name spelt out as a string literal (see name_of).
template <class... A>
Ref call_method(PyObject *obj, const char *name, A... args) {
    return call_method(obj, name_of(name), args...);
}

// A call with positional arguments and keyword arguments given as name/value
// pairs, the names string literals.
Ref call_kw(PyObject *callable, std::initializer_list<PyObject *> args,
            std::initializer_list<std::pair<const char *, PyObject *>> kwargs);

inline Ref py_long(long long v) { return require(PyLong_FromLongLong(v)); }
inline Ref py_float(double v) { return require(PyFloat_FromDouble(v)); }
inline Ref py_str(const char *s) { return require(PyUnicode_FromString(s)); }
// `name` a string literal (see name_of).
inline Ref getattr(PyObject *o, const char *name) { return require(PyObject_GetAttr(o, name_of(name))); }
inline Ref getattr(PyObject *o, PyObject *name) { return require(PyObject_GetAttr(o, name)); }

}  // namespace kb::py
