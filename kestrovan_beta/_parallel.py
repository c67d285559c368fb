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

__all__ = ["thread_limit", "thread_count", "resolve_n_jobs"]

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
