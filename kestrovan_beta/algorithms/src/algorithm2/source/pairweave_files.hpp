// The distance file and other scratch files of module pairweave: opening
// without following a symbolic link, the exclusive lock held while the file is
// written and read, NumPy's memmap over an open descriptor, and the unnamed
// temporary file that holds a large matrix for one call.
//
// Binding code (it raises Python exceptions), kept apart from the functions so
// that each file can be read in one sitting.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "module.hpp"
#include "pythread.h"

namespace kb::pairweave {

namespace py = kb::py;

// ---- opening the distance file ------------------------------------------------------

[[noreturn]] inline void raise_os_error(int err, const char *message, PyObject *path) {
    Ref args = require(Py_BuildValue("(isO)", err, message, path));
    PyErr_SetObject(PyExc_OSError, args.get());
    kb::throw_error_already_set();
}

// Opens `path` (str, bytes or path-like) without following a symbolic link in
// its last component, so that a link planted under the file's name can never
// redirect the write (the check and the open are one system call). Only a
// regular file is accepted. Returns the descriptor (close-on-exec).
inline int open_no_follow(PyObject *path, int flags) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(path, &raw)) kb::throw_error_already_set();
    Ref encoded = Ref::steal(raw);
    const char *name = PyBytes_AS_STRING(encoded.get());
    int fd, err;
    Py_BEGIN_ALLOW_THREADS
    fd = ::open(name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    err = errno;
    Py_END_ALLOW_THREADS
    if (fd < 0) {
        struct stat st {};
        if (err == ELOOP && ::lstat(name, &st) == 0 && S_ISLNK(st.st_mode))
            raise_os_error(ELOOP, "the distance file is a symbolic link, which is not followed", path);
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        kb::throw_error_already_set();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = errno;
        ::close(fd);
        raise_os_error(err ? err : EINVAL, "the distance file is not a regular file", path);
    }
    // O_NONBLOCK only kept the open from waiting on a FIFO; regular files ignore it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A Python file object that owns `fd` (closed with it), named `path` as an open
// by name would be, for NumPy's memmap.
inline Ref file_object(int fd, const char *mode, PyObject *path) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) {
        ::close(fd);
        kb::throw_error_already_set();
    }
    Ref file_io = py::getattr(io.get(), "FileIO");
    Ref fd_obj = py::py_long(fd);
    Ref mode_obj = py::py_str(mode);
    Ref file = Ref::steal(PyObject_CallFunctionObjArgs(file_io.get(), fd_obj.get(), mode_obj.get(), nullptr));
    if (!file) {
        ::close(fd);
        kb::throw_error_already_set();
    }
    Ref name = Ref::steal(PyOS_FSPath(path));
    if (name && PyUnicode_Check(name.get())) kb::require_status(PyObject_SetAttrString(file.get(), "name", name.get()));
    PyErr_Clear();
    return file;
}

// NumPy's memmap over an open file (not a name, which it would open again and
// follow): memmap(file, dtype="float32", mode=mode, shape=shape) through the
// module's `np` (given); the file object is closed afterwards (the mapping keeps its own).
inline Ref map_file(PyObject *np, int fd, const char *file_mode, const char *map_mode, PyObject *shape, PyObject *path) {
    Ref file = file_object(fd, file_mode, path);
    Ref memmap = py::getattr(np, "memmap");
    Ref dtype = py::py_str("float32"), mode = py::py_str(map_mode);
    PyObject *raw = nullptr;
    {
        Ref kwnames = require(Py_BuildValue("(sss)", "dtype", "mode", "shape"));
        PyObject *argv[] = {nullptr, file.get(), dtype.get(), mode.get(), shape};
        raw = PyObject_Vectorcall(memmap.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
    }
    Ref mapped = Ref::steal(raw);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!closed) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (!mapped) kb::throw_error_already_set();
    return mapped;
}

// ---- the lock of the distance file ------------------------------------------------

// An exclusive flock on a file, opened without truncation (so no other file
// appears) and without following a symbolic link (see open_no_follow). flock belongs to the open file description, so two threads that
// each open the file exclude each other as two processes do; a thread that
// already holds the lock on the same file (a call nested in one that holds it)
// takes it again without waiting. The wait happens without the interpreter
// lock, which the holder may need to finish. Destruction releases the lock.
class FileLock {
public:
    explicit FileLock(PyObject *path) {
        const int fd = open_no_follow(path, O_RDWR | O_CREAT);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            raise_os(path);
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        owner_ = PyThread_get_thread_ident();
        for (Held &h : held()) {
            if (h.dev == dev_ && h.ino == ino_ && h.owner == owner_) {
                ++h.depth;
                ::close(fd);
                return;
            }
        }
        for (;;) {
            int rc, err;
            Py_BEGIN_ALLOW_THREADS
            rc = ::flock(fd, LOCK_EX);
            err = errno;
            Py_END_ALLOW_THREADS
            if (rc == 0) break;
            if (err == EINTR && PyErr_CheckSignals() == 0) continue;
            ::close(fd);
            if (err != EINTR) {
                errno = err;
                raise_os(path);
            }
            kb::throw_error_already_set();  // a signal handler raised
        }
        held().push_back({dev_, ino_, owner_, fd, 1});
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    ~FileLock() {
        auto &list = held();
        for (std::size_t i = 0; i < list.size(); ++i) {
            Held &h = list[i];
            if (h.dev != dev_ || h.ino != ino_ || h.owner != owner_) continue;
            if (--h.depth == 0) {
                ::close(h.fd);  // closing the description releases the flock
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return;
        }
    }

    int fd() const {
        for (const Held &h : held())
            if (h.dev == dev_ && h.ino == ino_ && h.owner == owner_) return h.fd;
        return -1;
    }

    [[noreturn]] static void raise_os(PyObject *path) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        kb::throw_error_already_set();
    }

private:
    struct Held {
        dev_t dev;
        ino_t ino;
        unsigned long owner;
        int fd;
        int depth;
    };
    // Touched only with the interpreter lock held.
    static std::vector<Held> &held() {
        static std::vector<Held> list;
        return list;
    }
    dev_t dev_{};
    ino_t ino_{};
    unsigned long owner_ = 0;
};

// File names that can be locked: str, bytes and path-like objects. Anything
// else that NumPy's memmap accepts (an open file object) is the caller's to guard.
inline bool is_path(PyObject *filename) {
    if (PyUnicode_Check(filename) || PyBytes_Check(filename)) return true;
    return PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(filename)), "__fspath__");
}

// Gives the new (sparse) file its blocks now, so that writing through the
// mapping cannot fault on a full disk or quota.
inline void reserve_blocks(int fd, long long bytes, PyObject *filename) {
    if (fd < 0 || bytes <= 0) return;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    Py_END_ALLOW_THREADS
    if (rc != 0) {
        errno = rc;
        FileLock::raise_os(filename);
    }
}

// Floats for the duration of one call: in memory up to kFileFrom bytes, else
// in a file of the temporary directory that has no name (O_TMPFILE, or a name
// removed at once), so that a large matrix can leave memory as the file
// route's mapping could, and nothing remains after the call or a crash. The
// values are the same either way, but the file route can fail where memory
// would not (an unwritable or full temporary directory), so the choice rests
// on the matrix's size alone, never on the machine's memory: the same input
// takes the same route, and meets the same errors, on every machine.
class ScratchMatrix {
public:
    ScratchMatrix() = default;
    ScratchMatrix(const ScratchMatrix &) = delete;
    ScratchMatrix &operator=(const ScratchMatrix &) = delete;
    ~ScratchMatrix() {
        if (base_ && base_ != MAP_FAILED) ::munmap(base_, bytes_);
        if (fd_ >= 0) ::close(fd_);
    }

    void allocate(std::size_t count) {
        bytes_ = std::max<std::size_t>(count * sizeof(float), 1);
        if (count != 0 && bytes_ / sizeof(float) != count) throw std::bad_alloc();
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
        if (bytes_ > kFileFrom) {
            fd_ = unnamed_file();
            flags = MAP_SHARED;
        }
        base_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, flags, fd_, 0);
        if (base_ == MAP_FAILED) throw std::bad_alloc();
    }
    float *data() const { return static_cast<float *>(base_); }

private:
    // 2 GiB: a quarter of a modest machine's memory.
    static constexpr std::size_t kFileFrom = std::size_t{1} << 31;

    // A file in Python's temporary directory without a name, its blocks
    // reserved (a full disk fails here, not while the mapping is written).
    int unnamed_file() {
        Ref tempfile = require(PyImport_ImportModule("tempfile"));
        Ref dir = py::call_method(tempfile.get(), "gettempdir");
        PyObject *raw = nullptr;
        if (!PyUnicode_FSConverter(dir.get(), &raw)) kb::throw_error_already_set();
        Ref encoded = Ref::steal(raw);
        std::string path = PyBytes_AS_STRING(encoded.get());
        int fd = -1;
#ifdef O_TMPFILE
        fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (fd < 0) {
            std::string name = path + "/kestrovan-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(name.c_str());
        }
        if (fd < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.get());
            kb::throw_error_already_set();
        }
        int rc;
        Py_BEGIN_ALLOW_THREADS
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes_));
        Py_END_ALLOW_THREADS
        if (rc != 0) {
            ::close(fd);
            errno = rc;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.get());
            kb::throw_error_already_set();
        }
        return fd;
    }

    void *base_ = nullptr;
    std::size_t bytes_ = 0;
    int fd_ = -1;
};

}  // namespace kb::pairweave
