#include "function.hpp"

#include <cstddef>
#include <cstring>
#include <string>

namespace kb::py {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    PyTypeObject *owner;  // method flavour: the class; nullptr for a function
    PyObject *self;       // function flavour: the module (borrowed, lives forever)
    PyObject *name;
    PyObject *qualname;
    PyObject *module_name;
    PyObject *doc;
    PyObject *defaults;
    PyObject *annotations;
    std::string *trace_name;
    TraceSite site;
};

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guard(&f->site, [&]() -> Ref {
        if (!f->owner) return f->spec->body(Call{f->self, args, nargs, kwnames});
        if (nargs < 1)
            raise_format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        if (!PyObject_TypeCheck(args[0], f->owner))
            raise_format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                         f->name, f->owner->tp_name, Py_TYPE(args[0])->tp_name);
        return f->spec->body(Call{args[0], args + 1, nargs - 1, kwnames});
    });
}

void function_dealloc(PyObject *o) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module_name);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->annotations);
    Py_XDECREF(reinterpret_cast<PyObject *>(f->owner));
    Py_XDECREF(f->site.code);
    delete f->trace_name;
    PyObject_Free(o);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!obj || obj == Py_None || !f->owner) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) noexcept {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->owner)
        return PyUnicode_FromFormat("<method '%U' of '%s' objects>", f->name, f->owner->tp_name);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_field(PyObject *value) { return Py_NewRef(value); }

#define KB_GETTER(field)                                                         \
    [](PyObject *self, void *) -> PyObject * {                                   \
        return get_field(reinterpret_cast<FunctionObject *>(self)->field);       \
    }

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
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);
        t.tp_name = "kestrovan_beta.native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = function_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        require_status(PyType_Ready(&type));
        ready = true;
    }
    return &type;
}

Ref new_function(const FunctionSpec &spec, const std::string &qualname, PyTypeObject *owner,
                 PyObject *self, const char *import_path, const char *source_path) {
    PyTypeObject *tp = function_type();
    auto *f = PyObject_New(FunctionObject, tp);
    if (!f) throw_error_already_set();
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->owner = owner;
    Py_XINCREF(reinterpret_cast<PyObject *>(owner));
    f->self = self;
    f->name = f->qualname = f->module_name = f->doc = f->defaults = f->annotations = nullptr;
    f->trace_name = nullptr;
    f->site = TraceSite{nullptr, source_path, 1, nullptr};
    Ref result = Ref::steal(reinterpret_cast<PyObject *>(f));
    f->trace_name = new std::string(std::string(import_path) + "." + qualname);
    f->site.function = f->trace_name->c_str();
    f->name = require(PyUnicode_InternFromString(spec.name)).release();
    f->qualname = require(PyUnicode_FromString(qualname.c_str())).release();
    f->module_name = require(PyUnicode_FromString(import_path)).release();
    if (spec.params) {
        std::string doc = spec.params->signature_line();
        if (spec.doc) doc += std::string("\n") + spec.doc;
        f->doc = require(PyUnicode_FromString(doc.c_str())).release();
        f->defaults = spec.params->defaults().release();
    } else {
        f->doc = spec.doc ? require(PyUnicode_FromString(spec.doc)).release() : Py_NewRef(Py_None);
        f->defaults = spec.defaults ? spec.defaults().release() : Py_NewRef(Py_None);
        if (!f->defaults) throw_error_already_set();
    }
    f->annotations = spec.annotations ? spec.annotations().release() : PyDict_New();
    if (!f->annotations) throw_error_already_set();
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
    if (const char *dot = std::strrchr(type_name, '.')) type_name = dot + 1;
    return new_function(spec, std::string(type_name) + "." + spec.name, owner, nullptr,
                        import_path, source_path);
}

bool is_method_of(PyObject *callable, const FunctionSpec &spec) {
    PyObject *f = callable;
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    return Py_IS_TYPE(f, function_type()) && reinterpret_cast<FunctionObject *>(f)->spec == &spec;
}

}  // namespace kb::py
