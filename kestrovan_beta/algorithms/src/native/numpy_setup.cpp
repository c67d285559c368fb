// Owner of the NumPy C API table for one extension module.
#define KB_NUMPY_OWNER
#include "numpy.hpp"

namespace kb::py {

void load_numpy() {
    // _import_array tries numpy._core._multiarray_umath, then numpy.core, and
    // refuses a feature version older than the target or a newer ABI. Any
    // failure reaches the importer as ImportError, with the cause chained.
    if (_import_array() >= 0) return;
    PyObject *cause = PyErr_GetRaisedException();
    if (cause && PyErr_GivenExceptionMatches(cause, PyExc_ImportError)) {
        PyErr_SetRaisedException(cause);
        throw_error_already_set();
    }
    if (cause)
        PyErr_Format(PyExc_ImportError, "numpy C API could not be loaded: %S", cause);
    else
        PyErr_SetString(PyExc_ImportError, "numpy C API could not be loaded");
    PyObject *exc = PyErr_GetRaisedException();
    if (cause) PyException_SetCause(exc, cause);  // steals cause
    PyErr_SetRaisedException(exc);
    throw_error_already_set();
}

}  // namespace kb::py
