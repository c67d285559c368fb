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

    Attributes
    ----------
    bars : dict
        The open bar of each running stage, by stage name.

    See Also
    --------
    progress : Installs a listener for the length of a ``with`` block.

    Examples
    --------
    In a notebook, widgets in place of text bars:

    >>> import tqdm.notebook                                   # doctest: +SKIP
    >>> bars = ProgressBars(tqdm_class=tqdm.notebook.tqdm)   # doctest: +SKIP
    >>> with kestrovan_beta.progress(bars):                  # doctest: +SKIP
    ...     SeededDBSCAN().fit(X, y)

    Text bars into a file of your own, shown at once:

    >>> import io
    >>> from kestrovan_beta import ProgressBars
    >>> out = io.StringIO()
    >>> bars = ProgressBars(file=out, delay=0)
    >>> bars("fitting", 0, 2); bars("fitting", 2, 2)
    >>> "fitting" in out.getvalue()
    True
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
        """Move the bar of `stage` to `done` of `total`; close it when complete.

        Parameters
        ----------
        stage : str
            Name of the step; one bar per name.
        done : int
            Units of the step complete.
        total : int
            Units of the step in all.
        """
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

    The listener follows the thread or asyncio task that entered the block;
    fits elsewhere are not reported to it. Outside any block nothing is shown.

    Parameters
    ----------
    listener : callable or None, default=None
        None for tqdm bars on stderr (`ProgressBars()`), a `ProgressBars`
        with other settings, or any callable taking (stage, done, total):
        the name of a step, the units done and the units in all.

    Yields
    ------
    listener : callable
        The listener in force inside the block.

    See Also
    --------
    ProgressBars : The tqdm bars, with their settings.

    Examples
    --------
    A bar per step that lasts over a second, on stderr:

    >>> with kestrovan_beta.progress():                      # doctest: +SKIP
    ...     SeededDBSCAN().fit(X, y)

    Any callable receives every report:

    >>> import numpy as np
    >>> import kestrovan_beta
    >>> from kestrovan_beta import SeededDBSCAN
    >>> X = np.random.default_rng(0).normal(size=(100, 2))
    >>> y = np.r_[[0] * 3, [1] * 3, [-1] * 94]
    >>> reports = []
    >>> with kestrovan_beta.progress(lambda stage, done, total: reports.append(stage)):
    ...     _ = SeededDBSCAN(random_state=0).fit(X, y)
    >>> sorted(set(reports))
    ['choosing eps', 'seeded DBSCAN']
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
