/*
 * Defines a small callable Python type that wraps a FunctionSpec and runs its body through the
 * boundary guard. It comes in two flavours: a module function (owner empty, self the module) and a
 * method (owner set), which binds to instances through tp_descr_get and checks the type of its
 * first argument. new_function allocates the object, builds its metadata, and gets its qualname
 * from make_function or make_method. is_method_of compares spec addresses to tell an override from
 * the built-in method. The type itself is a static PyTypeObject that is readied on first use.
 */
#include "function.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

namespace kb::py {

namespace {

// What a function object owns; constructed in place after allocation and
// destroyed in tp_dealloc.
struct Fields {
    // is_method_of compares this address, so the FunctionSpec must outlive the object and must not
    // be copied between registrations.
    const FunctionSpec *spec;
    Ref owner;       // method flavour: the class; empty for a function
    PyObject *self;  // function flavour: the module (borrowed, lives forever)
    Ref name, qualname, module_name, doc, defaults, annotations;
    std::string trace_name;
    // site.function points into trace_name's buffer, so trace_name must not change after
    // new_function sets it.
    TraceSite site;  // its cached code object is owned here too
    ~Fields() { Ref::steal(site.code); }
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // PyObject_New runs no constructors, so new_function builds Fields with placement new, and
    // function_dealloc destroys it by hand.
    Fields fields;
};

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
    Fields &f = reinterpret_cast<FunctionObject *>(callable)->fields;
    // PyVectorcall_NARGS masks off the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit carried in nargsf.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guard(&f.site, [&]() -> Ref {
        if (!f.owner) return f.spec->body(Call{f.self, args, nargs, kwnames});
        auto *owner = reinterpret_cast<PyTypeObject *>(f.owner.get());
        // An unbound call through the class with no arguments has no instance to check.
        if (nargs < 1)
            raise_format(PyExc_TypeError, "unbound method %U() needs an argument", f.qualname.get());
        if (!PyObject_TypeCheck(args[0], owner))
            raise_format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                         f.name.get(), owner->tp_name, Py_TYPE(args[0])->tp_name);
        // The instance becomes Call::self and is dropped from args: for example,
        // GraphWrapper.append(g, 0, 5) reaches the body with self g, args (0, 5) and nargs 2.
        return f.spec->body(Call{args[0], args + 1, nargs - 1, kwnames});
    });
}

void function_dealloc(PyObject *o) noexcept {
    // The memory came from PyObject_New, so the Refs and the string are released by calling the
    // destructor explicitly before the block is freed.
    reinterpret_cast<FunctionObject *>(o)->fields.~Fields();
    PyObject_Free(o);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    const Fields &f = reinterpret_cast<FunctionObject *>(self)->fields;
    // Access through the class (obj null or None) or on a module function returns the object
    // itself; only a method fetched through an instance becomes a bound method, which calls back
    // here with the instance prepended.
    if (!obj || obj == Py_None || !f.owner) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) noexcept {
    const Fields &f = reinterpret_cast<FunctionObject *>(self)->fields;
    if (f.owner)
        return PyUnicode_FromFormat("<method '%U' of '%s' objects>", f.name.get(),
                                    reinterpret_cast<PyTypeObject *>(f.owner.get())->tp_name);
    return PyUnicode_FromFormat("<function %U at %p>", f.qualname.get(), self);
}

#define KB_GETTER(field)                                                              \
    [](PyObject *self, void *) -> PyObject * {                                        \
        return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->fields.field.get());  \
    }

// Each getter returns a new reference; the null setters make every attribute read-only.
PyGetSetDef function_getset[] = {
    {"__name__", KB_GETTER(name), nullptr, nullptr, nullptr},
    {"__qualname__", KB_GETTER(qualname), nullptr, nullptr, nullptr},
    {"__module__", KB_GETTER(module_name), nullptr, nullptr, nullptr},
    {"__doc__", KB_GETTER(doc), nullptr, nullptr, nullptr},
    {"__defaults__", KB_GETTER(defaults), nullptr, nullptr, nullptr},
    {"__annotations__", KB_GETTER(annotations), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KB_GETTER

PyTypeObject *function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        // A static type object is not created by the allocator, so its reference count is set by
        // hand to stand for the static storage's own reference.
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "kestrovan_beta.native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = function_repr;
        // The method-descriptor flag lets the interpreter call methods looked up on an instance
        // without building a bound method object.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        return t;
    }();
    static bool ready = false;
    // PyType_Ready runs on the first call; if it fails, require_status throws and ready stays
    // false, so the next call tries again.
    if (!ready) {
        require_status(PyType_Ready(&type));
        ready = true;
    }
    return &type;
}

Ref new_function(const FunctionSpec &spec, const std::string &qualname, PyTypeObject *owner,
                 PyObject *self, const char *import_path, const char *source_path) {
    auto *o = PyObject_New(FunctionObject, function_type());
    if (!o) throw_error_already_set();
    o->vectorcall = function_vectorcall;
    // Fields must be constructed before result takes ownership: if a later require throws,
    // dropping result runs function_dealloc, which destroys Fields.
    Fields &f = *new (&o->fields) Fields{&spec, Ref::borrow(reinterpret_cast<PyObject *>(owner)), self};
    Ref result = Ref::steal(reinterpret_cast<PyObject *>(o));
    f.trace_name = std::string(import_path) + "." + qualname;
    f.site = TraceSite{f.trace_name.c_str(), source_path, 1, nullptr};
    f.name = require(PyUnicode_InternFromString(spec.name));
    f.qualname = require(PyUnicode_FromString(qualname.c_str()));
    f.module_name = require(PyUnicode_FromString(import_path));
    // With a parameter table, __doc__ is the signature line, then a newline, then doc if given;
    // defaults and annotations come from the table.
    if (spec.params) {
        std::string doc = spec.params->signature_line();
        if (spec.doc) doc += std::string("\n") + spec.doc;
        f.doc = require(PyUnicode_FromString(doc.c_str()));
        f.defaults = spec.params->defaults();
        f.annotations = spec.params->annotations();
    } else {
        f.doc = spec.doc ? require(PyUnicode_FromString(spec.doc)) : Ref::borrow(Py_None);
        f.defaults = Ref::borrow(Py_None);
        f.annotations = require(PyDict_New());
    }
    return result;
}

}  // namespace

Ref make_function(const FunctionSpec &spec, PyObject *module, const char *import_path,
                  const char *source_path) {
    return new_function(spec, spec.name, nullptr, module, import_path, source_path);
}

Ref make_method(const FunctionSpec &spec, PyTypeObject *owner, const char *import_path,
                const char *source_path) {
    const char *type_name = owner->tp_name;
    // Only the last dotted component of the type name is kept: for example, "pkg.mod.GraphWrapper"
    // with spec name "append" gives the qualname "GraphWrapper.append".
    if (const char *dot = std::strrchr(type_name, '.')) type_name = dot + 1;
    return new_function(spec, std::string(type_name) + "." + spec.name, owner, nullptr,
                        import_path, source_path);
}

bool is_method_of(PyObject *callable, const FunctionSpec &spec) {
    PyObject *f = callable;
    // A bound method is unwrapped, so both g.append and GraphWrapper.append are recognised.
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    // Identity of the spec address decides: a Python override is not a native_function, and so it
    // fails the type test.
    return Py_IS_TYPE(f, function_type()) && reinterpret_cast<FunctionObject *>(f)->fields.spec == &spec;
}

}  // namespace kb::py
