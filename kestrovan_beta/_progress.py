"""Progress reports from long fits, silent unless a caller listens.

Estimators call `report(stage, done, total)` between native calls; nothing is
printed by default. The command line installs a listener (a progress bar on
stderr) for the length of one command with `listening(callback)`.
"""

import contextlib
import contextvars

__all__ = ["report", "listening"]

_listener = contextvars.ContextVar("kestrovan_beta_progress", default=None)


def report(stage, done=0, total=1):
    """Tell the current listener, if any, that `done` of `total` units of `stage` are complete."""
    callback = _listener.get()
    if callback is not None:
        callback(stage, done, total)


@contextlib.contextmanager
def listening(callback):
    token = _listener.set(callback)
    try:
        yield
    finally:
        _listener.reset(token)
