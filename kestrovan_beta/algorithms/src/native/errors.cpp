/*
 * Maps a C++ exception in flight to a pending Python error and adds a traceback entry for a native
 * call site. translate_current_exception has to run inside a catch handler: it rethrows the
 * exception and picks the Python type from the C++ type, testing the most specific handlers first
 * and falling back to RuntimeError. add_traceback then runs with that error already set. On the
 * first error at a site it builds and caches an empty code object on the TraceSite, then pushes a
 * frame for it onto the exception's traceback.
 */
#include "errors.hpp"

#include "failure.hpp"

#include <frameobject.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace kb::py {

void translate_current_exception() noexcept {
    // The bare throw rethrows the exception being handled, so this must be called only from inside
    // a catch block; with no current exception the language calls std::terminate.
    try {
        throw;
    } catch (const ErrorAlreadySet &) {
        // A caller that threw ErrorAlreadySet claims a Python error is pending; if none is,
        // SystemError is set so that the nullptr return never goes out without an exception.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PyError &e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const Failure &f) {
        // RuntimeError remains only if kind holds a value outside the listed enumerators.
        PyObject *type = PyExc_RuntimeError;
        switch (f.kind) {
        case Failure::Index: type = PyExc_IndexError; break;
        case Failure::Overflow: type = PyExc_OverflowError; break;
        case Failure::Value: type = PyExc_ValueError; break;
        case Failure::Type: type = PyExc_TypeError; break;
        case Failure::System: type = PyExc_SystemError; break;
        case Failure::Memory: type = PyExc_MemoryError; break;
        }
        PyErr_SetString(type, f.message);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::ios_base::failure &e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void add_traceback(TraceSite &site) noexcept {
    // Building the frame may touch the error indicator: stash the exception.
    PyObject *exc = PyErr_GetRaisedException();
    // The code object is made once per site and cached in site.code; if creation fails, code stays
    // null, no frame is added, and the next error tries again.
    if (!site.code)
        site.code = reinterpret_cast<PyObject *>(
            PyCode_NewEmpty(site.filename, site.function, site.line));
    PyObject *globals = PyEval_GetGlobals();
    Ref own_globals;
    // PyEval_GetGlobals returns NULL when no Python frame is executing, so a fresh dict stands in
    // as the frame's globals.
    if (!globals) {
        own_globals = Ref::steal(PyDict_New());
        globals = own_globals.get();
    }
    Ref frame;
    if (site.code && globals)
        frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(site.code), globals, nullptr)));
    // Any error raised while building the code, the dict or the frame is dropped before the
    // stashed exception is put back, so the original exception is what propagates.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // PyTraceBack_Here adds this frame to the traceback of the exception that was just restored.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

}  // namespace kb::py
