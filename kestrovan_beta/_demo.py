"""The demonstration: the three estimators, the chooser and a reference on five data sets.

Every data set is standardised and keeps the labels of about 5% of its points
per class (at least two), picked by a fixed seed; accuracy is measured on the
points whose label was hidden. Everything is seeded, so the table and the
picture are the same on every run, apart from the times.
"""

import os
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.preprocessing import StandardScaler
from sklearn.semi_supervised import LabelSpreading

from . import _progress
from ._chooser import MethodChooser
from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

__all__ = ["demo_data", "demo_methods", "hide_labels", "run_demo", "format_table"]

LABELLED_SHARE = 0.05


def demo_data():
    """(name, X, y) for each data set, X standardised."""
    X, y = datasets.make_moons(n_samples=400, noise=0.1, random_state=0)
    yield "two moons", X, y
    X, y = datasets.make_blobs(n_samples=400, centers=4, cluster_std=1.5, random_state=0)
    yield "blobs", X, y
    for name, loader in (("iris", datasets.load_iris), ("wine", datasets.load_wine),
                         ("digits", datasets.load_digits)):
        bunch = loader()
        yield name, bunch.data, bunch.target


def demo_methods():
    """(name, estimator factory) in table order; the last is the reference."""
    return [
        ("SpanningTreeCut", lambda: SpanningTreeCut(random_state=0)),
        ("MutualKNNSpreading", lambda: MutualKNNSpreading(random_state=0)),
        ("SeededDBSCAN", lambda: SeededDBSCAN(random_state=0)),
        ("MethodChooser", lambda: MethodChooser(random_state=0)),
        ("LabelSpreading(knn)", lambda: LabelSpreading(kernel="knn")),
    ]


def hide_labels(y, share=LABELLED_SHARE, seed=0):
    """`y` with all but `share` of each class (at least two points) replaced by -1."""
    rng = np.random.default_rng(seed)
    out = np.full(y.shape[0], -1, dtype=np.int64)
    for c in np.unique(y):
        members = np.flatnonzero(y == c)
        keep = max(2, int(round(share * members.shape[0])))
        out[rng.choice(members, keep, replace=False)] = c
    return out


def run_demo(output_dir="demo_output", plot=True, out=None):
    """Fit every method on every data set; print the table; write the picture grid.

    Returns the rows of the table (dicts) and the path of the picture (None
    without `plot`).
    """
    data = [(name, StandardScaler().fit_transform(X), y) for name, X, y in demo_data()]
    methods = demo_methods()
    rows, fits = [], []
    total = len(data) * len(methods)
    for d, (name, X, y) in enumerate(data):
        partial = hide_labels(y)
        hidden = partial == -1
        row = {"data set": name, "points": X.shape[0], "classes": int(np.unique(y).shape[0]),
               "labelled": int(np.count_nonzero(~hidden)), "results": {}}
        for m, (method, make) in enumerate(methods):
            _progress.report("demonstration", d * len(methods) + m, total)
            estimator = make()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                start = time.perf_counter()
                estimator.fit(X, partial)
                elapsed = time.perf_counter() - start
            labels = estimator.transduction_
            accuracy = float(np.mean(labels[hidden] == y[hidden]))
            row["results"][method] = (accuracy, elapsed)
            if isinstance(estimator, SeededDBSCAN):
                row["eps_"] = estimator.eps_
            if isinstance(estimator, MethodChooser):
                row["choice"] = choice_name(estimator.best_estimator_)
            fits.append((name, method, X, labels, partial, accuracy))
        rows.append(row)
    _progress.report("demonstration", total, total)
    table = format_table(rows, [m for m, _ in methods])
    print(table, file=out, flush=True)
    path = None
    if plot:
        path = _draw_grid(fits, [m for m, _ in methods], len(data), output_dir)
        print(f"\npicture: {path}", file=out, flush=True)
    return rows, path


def choice_name(estimator):
    """A short name of a chosen estimator and the parameter that was tried."""
    if isinstance(estimator, MutualKNNSpreading):
        return f"knn, n_neighbors={estimator.n_neighbors}"
    if isinstance(estimator, SeededDBSCAN):
        return f"dbscan, eps={estimator.eps_:.3f}"
    if isinstance(estimator, SpanningTreeCut):
        return "tree"
    return type(estimator).__name__


def format_table(rows, methods):
    """Accuracy on the hidden labels and fit time, per data set and method."""
    head = ["data set", "points", "classes", "labelled"] + methods + ["eps_", "choice"]
    body = []
    for row in rows:
        cells = [row["data set"], str(row["points"]), str(row["classes"]), str(row["labelled"])]
        for method in methods:
            accuracy, elapsed = row["results"][method]
            cells.append(f"{accuracy:.3f} ({elapsed:.2f} s)")
        cells.append(f"{row['eps_']:.3f}" if "eps_" in row else "")
        cells.append(row.get("choice", ""))
        body.append(cells)
    widths = [max(len(r[i]) for r in [head] + body) for i in range(len(head))]
    lines = [" | ".join(c.ljust(w) if i in (0, len(head) - 1) else c.rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip()
             for r in [head] + body]
    lines.insert(1, "-|-".join("-" * w for w in widths))
    return "\n".join(lines)


def _draw_grid(fits, methods, n_data, output_dir):
    from ._plots import draw_labels, project_2d, require_matplotlib

    plt = require_matplotlib()
    fig, axes = plt.subplots(n_data, len(methods), figsize=(3.0 * len(methods), 2.7 * n_data), squeeze=False)
    projections = {}
    for k, (name, method, X, labels, partial, accuracy) in enumerate(fits):
        if name not in projections:
            projections[name] = project_2d(X)[0]
        ax = axes[k // len(methods)][k % len(methods)]
        classes = np.unique(partial[partial >= 0])
        draw_labels(ax, projections[name], labels, classes, partial >= 0, f"{method}: {accuracy:.3f}")
        if k % len(methods) == 0:
            ax.set_ylabel(name)
    fig.tight_layout()
    os.makedirs(output_dir, exist_ok=True)
    path = os.path.join(output_dir, "demo.png")
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return path
