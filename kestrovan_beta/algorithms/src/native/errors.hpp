// The boundary guard: every slot and entry point is noexcept and runs its body
// through guard(), which turns whatever was thrown into the pending Python
// exception and adds the traceback entry of a public call.
#pragma once

#include "ref.hpp"

namespace kb::py {

// Where a traceback entry points: "<import path>.<qualname>" in "<source path>".
struct TraceSite {
    const char *function;  // full dotted name, e.g. "pkg.mod.GraphWrapper.append"
    const char *filename;  // source path reported by tracebacks
    int line;
    PyObject *code = nullptr;  // cached empty code object, made on first error
};

// Sets the Python error for the exception currently being handled.
void translate_current_exception() noexcept;

// Adds a traceback entry for `site` to the pending exception.
void add_traceback(TraceSite &site) noexcept;

template <class F>
PyObject *guard(TraceSite *site, F &&body) noexcept {
    try {
        return body().release();
    } catch (...) {
        translate_current_exception();
    }
    if (site) add_traceback(*site);
    return nullptr;
}

// Same, for slots that return an int status (-1 on error).
template <class F>
int guard_status(TraceSite *site, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
    }
    if (site) add_traceback(*site);
    return -1;
}

}  // namespace kb::py
