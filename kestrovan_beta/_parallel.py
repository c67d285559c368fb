"""How many threads the native kernels may use.

The kernels ask `thread_count()` at the start of each call; by default it is
every core this process may run on. `thread_limit(n_jobs)` caps it for the
calls made inside the block (per thread and per asyncio task, as a context
variable), with scikit-learn's meaning of `n_jobs`: None or -1 for all cores,
a positive number for that many threads, -2 for all cores but one, and so on.
The thread count never changes a result: work is split into blocks whose
results land in their own slots.
"""

import contextlib
import contextvars
import numbers
import os
import threading
import time

__all__ = ["thread_limit", "thread_count", "resolve_n_jobs", "map_rows"]

_LIMIT = contextvars.ContextVar("kestrovan_beta_thread_limit", default=None)


def available_cores():
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def resolve_n_jobs(n_jobs):
    """The thread count that `n_jobs` asks for (None and -1: all cores)."""
    if n_jobs is None:
        return available_cores()
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise ValueError(f"n_jobs must be None or a nonzero integer, got {n_jobs!r}")
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs must be None or a nonzero integer, got 0")
    if n_jobs < 0:
        return max(1, available_cores() + 1 + n_jobs)
    return n_jobs


def thread_count():
    """Threads the native kernels may use for a call made now."""
    limit = _LIMIT.get()
    return available_cores() if limit is None else limit


@contextlib.contextmanager
def thread_limit(n_jobs):
    """Run the native kernels called inside the block on at most `n_jobs` threads.

    The cap follows the thread or asyncio task that entered the block. An
    estimator's own `n_jobs` (when not None) takes precedence inside its fit.
    The thread count never changes a result.

    Parameters
    ----------
    n_jobs : int or None
        None or -1 for all cores, a positive number for that many threads,
        -2 for all cores but one, and so on.

    Raises
    ------
    ValueError
        When `n_jobs` is 0 or not an integer.

    Examples
    --------
    >>> import numpy as np
    >>> from kestrovan_beta import SpanningTreeCut, thread_limit
    >>> X = np.random.default_rng(0).normal(size=(50, 2))
    >>> y = np.r_[0, 1, [-1] * 48]
    >>> with thread_limit(1):                   # one thread for the native steps
    ...     one = SpanningTreeCut(random_state=0).fit(X, y).transduction_
    >>> all_cores = SpanningTreeCut(random_state=0).fit(X, y).transduction_
    >>> bool((one == all_cores).all())
    True
    """
    token = _LIMIT.set(resolve_n_jobs(n_jobs))
    try:
        yield
    finally:
        _LIMIT.reset(token)


# A range of rows is sized to take about this long (seconds): short enough for
# Ctrl-C to stop a query promptly, long enough to keep the per-range cost small.
_RANGE_SECONDS = (0.02, 0.08)


def map_rows(fn, n):
    """[fn(start, stop) for consecutive ranges covering rows 0 to n - 1], in row order.

    For a dependency's query whose answer for a row does not depend on the
    other rows it is asked with (a tree's k-nearest query): the ranges run on
    up to `thread_count()` threads (the calling one among them), each range
    sized to take a fraction of a second, so the result is the same for any
    thread count. Ctrl-C, or an exception in fn, stops handing out ranges;
    the ranges under way finish, every thread is joined, and the exception
    is raised. fn must release the interpreter lock to gain from the threads.
    """
    lock = threading.Lock()
    done = {}
    cursor = [0]
    failures = []
    stop = threading.Event()

    def work():
        size = 16
        while not stop.is_set():
            with lock:
                start = cursor[0]
                if start >= n:
                    return
                end = cursor[0] = min(n, start + size)
            began = time.perf_counter()
            done[start] = fn(start, end)
            took = time.perf_counter() - began
            if took < _RANGE_SECONDS[0]:
                size = min(2 * size, 1 << 16)
            elif took > _RANGE_SECONDS[1]:
                size = max(1, size // 2)

    def helper():
        try:
            work()
        except BaseException as error:  # handed to the calling thread
            failures.append(error)
            stop.set()

    helpers = [threading.Thread(target=helper, name="kestrovan_beta rows", daemon=True)
               for _ in range(min(thread_count(), max(1, n // 64)) - 1)]
    try:
        for t in helpers:
            t.start()
        work()
    finally:
        stop.set()
        for t in helpers:
            if t.ident is not None:
                t.join()
    if failures:
        raise failures[0]
    return [done[start] for start in sorted(done)]
