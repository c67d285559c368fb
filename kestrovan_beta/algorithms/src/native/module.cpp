/*
 * Builds an extension module through multi-phase initialisation, with all of its state kept in one
 * process-wide ModuleState reached through state(). init_module fills the definition and its
 * create and exec slots. module_create allows one interpreter and hands back the existing module
 * on a repeat create. module_exec then warns on a version mismatch, loads NumPy, adds types, binds
 * imports and functions in spec order, and finally resolves the listed names. After that,
 * global_at and still_bound_at look names up by their index in that list, and call_kw and name_of
 * serve calls through vectorcall.
 */
#include "module.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "numpy.hpp"

namespace kb::py {

namespace {

// A listed name, resolved at import: both references strong, kept for the
// life of the process (an imported module is never unloaded).
struct BoundName {
    PyObject *key;       // interned
    PyObject *original;  // what import bound
};

// There is one instance per process; def and slots must outlive the module because the interpreter
// keeps pointing at them.
struct ModuleState {
    const ModuleSpec *spec = nullptr;
    PyModuleDef def{};
    PyModuleDef_Slot slots[3]{};
    PyObject *module = nullptr;  // strong; an imported module lives for the process
    std::vector<BoundName> names;  // in the order of ModuleSpec::names
};

ModuleState &state() {
    static ModuleState s;
    return s;
}

// The first call records the interpreter ID, and later calls fail with ImportError when they come
// from a different interpreter.
int check_single_interpreter() {
    static long long main_id = -1;
    long long current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (main_id == -1) {
        main_id = current;
        return current == -1 ? -1 : 0;
    }
    if (main_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return -1;
    }
    return 0;
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
    if (check_single_interpreter() < 0) return nullptr;
    // A second create in the same interpreter returns the module already made, with a new
    // reference.
    if (state().module) return Py_NewRef(state().module);
    return guard(nullptr, [&] {
        Ref name = getattr(spec, "name");
        return require(PyModule_NewObject(name.get()));
    });
}

void warn_version() {
    const unsigned long runtime = Py_Version;
    // Py_Version packs the major version in bits 24–31 and the minor in bits 16–23, so 0x030C01F0
    // gives 3.12.
    const unsigned major = (runtime >> 24) & 0xff, minor = (runtime >> 16) & 0xff;
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, state().spec->name, major, minor) < 0)
            throw_error_already_set();
    }
}

// A non-empty fromlist makes the import return the leaf module rather than its top package.
Ref import_one(const ImportSpec &imp) {
    if (!imp.attr) return require(PyImport_ImportModule(imp.module));
    Ref name = py_str(imp.module);
    Ref attr = py_str(imp.attr);
    Ref fromlist = require(PyList_New(1));
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(attr.get()));
    Ref mod = require(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, fromlist.get(), 0));
    PyObject *value = PyObject_GetAttr(mod.get(), attr.get());
    if (value) return Ref::steal(value);
    // Only AttributeError falls through to trying `module.attr` as a submodule, so `from pkg
    // import sub` still works when sub is not yet an attribute; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    std::string full = std::string(imp.module) + "." + imp.attr;
    value = PyImport_ImportModule(full.c_str());
    if (value) return Ref::steal(value);
    PyErr_Clear();
    raise_format(PyExc_ImportError, "cannot import name %S", attr.get());
}

void bind(PyObject *m, const char *name, PyObject *value) {
    require_status(PyModule_AddObjectRef(m, name, value));
}

// Resolves the listed names; a name the module does not bind fails the import.
void resolve_names(PyObject *m) {
    // Runs after every import and function is bound, because the listed names refer to those
    // bindings.
    PyObject *dict = PyModule_GetDict(m);
    for (const char *text : state().spec->names) {
        Ref key = require(PyUnicode_InternFromString(text));
        // A null result with an error set is a lookup failure, which check_error passes on; a null
        // result without one means the name is unbound.
        PyObject *value = PyDict_GetItemWithError(dict, key.get());
        if (!value) {
            check_error();
            raise_format(PyExc_ImportError, "module '%s' lists the name '%s', which it does not bind",
                         state().spec->name, text);
        }
        // The entry's position matches its index in ModuleSpec::names, which is the enum value
        // that global_at and still_bound_at receive.
        state().names.push_back({key.release(), Py_NewRef(value)});
    }
}

int module_exec(PyObject *m) noexcept {
    ModuleState &s = state();
    if (s.module) {
        // A second exec on the same module object is a no-op; exec on any other module object is
        // refused.
        if (s.module == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     s.spec->name);
        return -1;
    }
    // The module is recorded before the steps run, so code they call can already reach
    // state().module.
    s.module = Py_NewRef(m);
    return guard_status(nullptr, [&] {
        try {
            warn_version();
            load_numpy();
            if (s.spec->add_types) s.spec->add_types(m);
            for (const ImportSpec &imp : s.spec->imports) bind(m, imp.bind_as, import_one(imp).get());
            for (const FunctionSpec &f : s.spec->functions)
                bind(m, f.name, make_function(f, m, s.spec->import_path, s.spec->source_path).get());
            bind(m, "__test__", require(PyDict_New()).get());
            resolve_names(m);
        } catch (...) {
            // On failure the recorded reference is dropped and the pointer cleared, so a later
            // import can run exec again.
            Ref::steal(std::exchange(s.module, nullptr));
            throw;
        }
        return 0;
    });
}

}  // namespace

PyObject *init_module(const ModuleSpec &spec) noexcept {
    ModuleState &s = state();
    s.spec = &spec;
    s.slots[0] = {Py_mod_create, reinterpret_cast<void *>(module_create)};
    s.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(module_exec)};
    s.slots[2] = {0, nullptr};
    // m_size 0 requests no per-module state; everything lives in the static ModuleState.
    s.def = PyModuleDef{PyModuleDef_HEAD_INIT};
    s.def.m_name = spec.import_path;
    s.def.m_doc = nullptr;
    s.def.m_size = 0;
    s.def.m_slots = s.slots;
    return PyModuleDef_Init(&s.def);
}

const ModuleSpec &this_spec() { return *state().spec; }

PyObject *interned(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) throw_error_already_set();
    return p;
}

PyObject *name_of(const char *literal) {
    // By address first; the text is compared too, so a reused buffer cannot
    // answer with another name.
    struct Entry {
        const char *literal;
        PyObject *name;
    };
    static std::vector<Entry> cache;
    for (const Entry &e : cache)
        if (e.literal == literal && std::strcmp(PyUnicode_AsUTF8(e.name), literal) == 0) return e.name;
    // The cache keeps the new reference for the life of the process, so callers receive a borrowed
    // pointer.
    PyObject *name = interned(literal);
    cache.push_back({literal, name});  // string literals: the cache stays as small as the code
    return name;
}

namespace detail {

Ref global_at(std::size_t index) {
    // at() throws std::out_of_range for an index past the resolved names.
    PyObject *key = state().names.at(index).key;
    if (PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(state().module), key)) return Ref::borrow(v);
    check_error();
    if (PyObject *builtins = PyEval_GetBuiltins()) {
        if (PyObject *v = PyDict_GetItemWithError(builtins, key)) return Ref::borrow(v);
        check_error();
    }
    raise_format(PyExc_NameError, "name '%U' is not defined", key);
}

bool still_bound_at(std::size_t index) {
    const BoundName &n = state().names.at(index);
    PyObject *current = PyDict_GetItemWithError(PyModule_GetDict(state().module), n.key);
    if (!current) check_error();
    // This is an identity test: a deleted name compares null against the original and yields
    // false.
    return current == n.original;
}

}  // namespace detail

Ref call_kw(PyObject *callable, std::initializer_list<PyObject *> args,
            std::initializer_list<std::pair<const char *, PyObject *>> kwargs) {
    std::vector<PyObject *> argv;
    argv.reserve(1 + args.size() + kwargs.size());
    // Slot 0 is left empty so PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee borrow argv[-1]. For
    // call_kw(f, {a}, {{"axis", x}}) this gives argv = [null, a, x], nargs 1 and kwnames
    // ("axis",).
    argv.push_back(nullptr);
    for (PyObject *a : args) argv.push_back(a);
    Ref names = require(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t i = 0;
    for (auto &[k, v] : kwargs) {
        // PyTuple_SET_ITEM steals its reference, and name_of's string belongs to the cache, hence
        // the new reference.
        PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(name_of(k)));
        argv.push_back(v);
    }
    return require(PyObject_Vectorcall(callable, argv.data() + 1,
                                       args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwargs.size() ? names.get() : nullptr));
}

}  // namespace kb::py
