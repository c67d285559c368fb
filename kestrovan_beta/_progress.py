"""Progress reports from long fits, silent unless a caller listens.

Estimators and chains call `report(stage, done, total)` between native calls;
nothing is shown by default. `progress()` shows a tqdm bar per running stage
for the length of a `with` block (the command line does the same on stderr);
`progress(callback)` hands every report to `callback(stage, done, total)`.
The listener is a context variable, so it follows the thread or asyncio task
that installed it.
"""

import contextlib
import contextvars
import sys

__all__ = ["progress", "ProgressBars", "report", "listening", "current_listener"]

_listener = contextvars.ContextVar("kestrovan_beta_progress", default=None)


def report(stage, done=0, total=1):
    """Tell the current listener, if any, that `done` of `total` units of `stage` are complete."""
    callback = _listener.get()
    if callback is not None:
        callback(stage, done, total)


def current_listener():
    """The listener installed for this thread or task, or None."""
    return _listener.get()


@contextlib.contextmanager
def listening(callback):
    """Send the reports made inside the block to `callback` (None: to nobody)."""
    token = _listener.set(callback)
    try:
        yield
    finally:
        _listener.reset(token)


class ProgressBars:
    """A listener that shows one tqdm bar per running stage.

    A bar appears once its stage has lasted `delay` seconds and disappears
    when the stage is complete, so short stages show nothing.

    Parameters
    ----------
    tqdm_class : callable or None, default=None
        The bar class: None for `tqdm.tqdm`; `tqdm.notebook.tqdm` gives
        notebook widgets (it needs ipywidgets).
    file : file object or None, default=None
        Where text bars are written (None: stderr at the time of each bar).
    delay : float, default=1.0
        Seconds a stage runs before its bar is shown.
    """

    def __init__(self, tqdm_class=None, file=None, delay=1.0):
        if tqdm_class is None:
            try:
                from tqdm import tqdm as tqdm_class
            except ImportError:
                raise RuntimeError("progress bars need tqdm: pip install tqdm") from None
        self.tqdm_class = tqdm_class
        self.file = file
        self.delay = delay
        self.bars = {}

    def __call__(self, stage, done, total):
        bar = self.bars.get(stage)
        if bar is None:
            if done >= total:
                return
            bar = self.bars[stage] = self.tqdm_class(
                total=total, desc=stage, file=self.file if self.file is not None else sys.stderr,
                delay=self.delay, leave=False, position=len(self.bars), dynamic_ncols=True)
        bar.total = total
        bar.update(done - bar.n)
        if done >= total:
            bar.close()
            del self.bars[stage]

    def close(self):
        """Close the bars of stages left unfinished (after an error or an interrupt)."""
        for bar in self.bars.values():
            bar.close()
        self.bars.clear()


@contextlib.contextmanager
def progress(listener=None):
    """Show the progress of the fits run inside the block.

    >>> with kestrovan_beta.progress():
    ...     SeededDBSCAN().fit(X, y)      # a bar per long stage, on stderr

    `listener` is None for tqdm bars (`ProgressBars()`), a `ProgressBars`
    with other settings, or any callable taking (stage, done, total).
    """
    created = listener is None
    if created:
        listener = ProgressBars()
    try:
        with listening(listener):
            yield listener
    finally:
        if created or isinstance(listener, ProgressBars):
            listener.close()
