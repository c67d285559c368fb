"""Command line: `python -m kestrovan_beta run|demo`, also installed as `kestrovan-beta`.

`run` labels the points of a CSV or .npy file from the labels of a few of them
and writes a label for every point; `demo` runs the demonstration. Every
failure ends in one line on stderr and a non-zero exit status; progress bars
appear on stderr only when it is a terminal and --quiet is not given.
"""

import argparse
import csv
import os
import sys
import warnings

import numpy as np

PROG = "kestrovan_beta"
ALGORITHMS = ("tree", "knn", "dbscan")


class CommandError(Exception):
    """A failure to report as one line, without a traceback."""


class UsageError(CommandError):
    """A command line that does not parse (exit status 2)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def build_parser():
    parser = _Parser(prog=PROG, description="Semi-supervised clustering of the points in a file.")
    commands = parser.add_subparsers(dest="command", metavar="{run,demo}")
    commands.required = True

    run = commands.add_parser("run", help="label the points of a CSV or .npy file",
                              description="Give every point of POINTS a label, from the few points that "
                              "carry one (-1 or an empty field: unlabelled).")
    run.add_argument("points", metavar="POINTS", help="points, one per row: a CSV file or a .npy array")
    source = run.add_mutually_exclusive_group(required=True)
    source.add_argument("--labels", metavar="FILE", help="labels, one per point: a CSV/text file or a .npy array")
    source.add_argument("--label-column", metavar="COLUMN",
                        help="the column of POINTS that holds the labels: a 0-based index (negative counts "
                        "from the end) or a header name")
    run.add_argument("--algorithm", "-a", default="knn", choices=ALGORITHMS,
                     help="tree: cut a minimum spanning tree (SpanningTreeCut); knn: mutual nearest-neighbour "
                     "spreading (MutualKNNSpreading, the default); dbscan: seeded DBSCAN (SeededDBSCAN)")
    run.add_argument("--output", "-o", metavar="FILE",
                     help="where to write the labels: .npy, or CSV otherwise (default: CSV on stdout)")
    run.add_argument("--plot", metavar="FILE.png", help="draw the points coloured by their new label")
    run.add_argument("--delimiter", default=",", help="field separator of CSV input (default: ,)")
    run.add_argument("--metric", help="distance name (tree: scipy's pdist names, default euclidean; "
                     "dbscan: scikit-learn's BallTree names, default minkowski)")
    run.add_argument("--n-neighbors", type=int, metavar="K", help="knn: neighbours per point (default 7)")
    run.add_argument("--random-state", type=int, metavar="SEED", help="knn: seed of the pruning shuffle")
    run.add_argument("--eps", metavar="EPS", help="dbscan: neighbourhood radius, or auto (the default)")
    run.add_argument("--min-samples", type=int, metavar="M", help="dbscan: points that make a core point (default 5)")
    run.add_argument("--p", type=int, metavar="P", help="dbscan: power of the minkowski metric (default 2)")
    run.add_argument("--quiet", "-q", action="store_true", help="no progress bars")

    demo = commands.add_parser("demo", help="run the demonstration",
                               description="All three estimators and LabelSpreading(kernel='knn') on five "
                               "data sets: a table on stdout and a picture grid.")
    demo.add_argument("--output-dir", default="demo_output", metavar="DIR",
                      help="folder for demo.png (default: demo_output)")
    demo.add_argument("--no-plot", action="store_true", help="print the table only")
    demo.add_argument("--quiet", "-q", action="store_true", help="no progress bars")
    return parser


# ---------------------------------------------------------------- reading

def _read_rows(path, delimiter):
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            return list(csv.reader(f, delimiter=delimiter))
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not a text (CSV) file") from None
    except csv.Error as e:
        raise CommandError(f"{path} is not readable as CSV: {e}") from None


def _load_npy(path):
    try:
        return np.load(path, allow_pickle=False)
    except ValueError as e:
        raise CommandError(f"{path} is not a readable .npy array: {e}") from None


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def _column_index(spec, header, width, path):
    try:
        index = int(spec)
    except ValueError:
        if header is None:
            raise CommandError(f"--label-column {spec!r}: {path} has no header row; give a column index") from None
        names = [h.strip() for h in header]
        if spec not in names:
            raise CommandError(f"--label-column {spec!r}: no such column in {path} (columns: {', '.join(names)})")
        return names.index(spec)
    if not -width <= index < width:
        raise CommandError(f"--label-column {index}: {path} has {width} columns")
    return index % width


def _labels_from_text(values):
    """Integers when every given label is one (1, 1.0), text otherwise; empty and -1 mean unlabelled."""
    values = [v.strip() or "-1" for v in values]
    numbers = [_as_int(v) for v in values]
    if all(v is not None and -2**63 <= v < 2**63 for v in numbers):
        return np.array(numbers, dtype=np.int64)
    return np.array(values)


def _as_int(text):
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        return None
    return int(value) if value.is_integer() else None


def read_points(path, label_column, delimiter):
    """The points of `path`, and the labels of its `label_column` (None when not asked for)."""
    if path.lower().endswith(".npy"):
        array = _load_npy(path)
        if array.ndim != 2 or array.dtype.kind not in "biuf":
            raise CommandError(f"{path} must hold a two-dimensional array of numbers, got "
                               f"{array.ndim} dimension(s) of {array.dtype}")
        if label_column is None:
            return array, None
        j = _column_index(label_column, None, array.shape[1], path)
        labels = array[:, j]
        if labels.dtype.kind == "f" and np.isfinite(labels).all() and (labels == np.round(labels)).all():
            labels = labels.astype(np.int64)
        return np.delete(array, j, axis=1), labels
    rows = _read_rows(path, delimiter)
    while rows and not any(field.strip() for field in rows[-1]):
        rows.pop()
    if not rows:
        raise CommandError(f"{path} holds no rows")
    width = len(rows[0])
    j = None if label_column is None else _column_index(label_column, rows[0], width, path)
    header = None
    if any(not _is_number(v) for i, v in enumerate(rows[0]) if i != j):
        header, rows = rows[0], rows[1:]
        if not rows:
            raise CommandError(f"{path} holds a header row and no points")
    if label_column is not None and header is not None:
        j = _column_index(label_column, header, width, path)
    start = 2 if header is not None else 1
    for r, row in enumerate(rows):
        if len(row) != width:
            raise CommandError(f"{path}, line {r + start}: expected {width} fields, found {len(row)}")
    labels = None if j is None else [row[j] for row in rows]
    body = rows if j is None else [row[:j] + row[j + 1:] for row in rows]
    try:
        points = np.array(body, dtype=np.float64).reshape(len(rows), width - (j is not None))
    except ValueError:
        for r, row in enumerate(body):
            for value in row:
                if not _is_number(value):
                    raise CommandError(f"{path}, line {r + start}: {value!r} is not a number") from None
        raise
    if points.shape[1] == 0:
        raise CommandError(f"{path} holds no point coordinates besides the label column")
    return points, (None if labels is None else _labels_from_text(labels))


def read_labels(path, n):
    """One label per point from `path`: a .npy array, or one label per line (a header line is skipped
    when the file has one line more than there are points)."""
    if path.lower().endswith(".npy"):
        array = _load_npy(path)
        if array.ndim == 2 and array.shape[1] == 1:
            array = array[:, 0]
        if array.ndim != 1:
            raise CommandError(f"{path} must hold a one-dimensional array of labels, got shape {array.shape}")
        return array
    rows = _read_rows(path, ",")
    while len(rows) > n and not any(f.strip() for f in rows[-1]):
        rows.pop()
    if len(rows) == n + 1:
        rows = rows[1:]
    return _labels_from_text([row[0] if row else "" for row in rows])


# ---------------------------------------------------------------- running

def make_estimator(args):
    from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

    given = {name: getattr(args, name) for name in ("metric", "n_neighbors", "random_state", "eps",
                                                    "min_samples", "p")
             if getattr(args, name) is not None}
    allowed = {"tree": {"metric"}, "knn": {"n_neighbors", "random_state"},
               "dbscan": {"eps", "min_samples", "metric", "p"}}[args.algorithm]
    for name in given:
        if name not in allowed:
            raise CommandError(f"--{name.replace('_', '-')} does not apply to --algorithm {args.algorithm}")
    if "eps" in given and given["eps"] != "auto":
        try:
            given["eps"] = float(given["eps"])
        except ValueError:
            raise CommandError(f"--eps must be a number or auto, got {given['eps']!r}") from None
    cls = {"tree": SpanningTreeCut, "knn": MutualKNNSpreading, "dbscan": SeededDBSCAN}[args.algorithm]
    return cls(**given)


def write_labels(path, labels):
    if path is not None and path.lower().endswith(".npy"):
        if labels.dtype.kind == "O":
            labels = labels.astype(str)
        np.save(path, labels, allow_pickle=False)
        return
    rows = ([value] for value in labels.tolist())
    if path is None:
        csv.writer(sys.stdout, lineterminator="\n").writerows(rows)
        sys.stdout.flush()
        return
    with open(path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)


def plot_result(path, points, estimator, labelled):
    from ._plots import draw_labels, project_2d, require_matplotlib

    plt = require_matplotlib()
    fig, ax = plt.subplots(figsize=(6, 5))
    draw_labels(ax, project_2d(points), estimator.transduction_, estimator.classes_, labelled,
                f"{type(estimator).__name__}: {len(estimator.classes_)} classes, "
                f"{int(labelled.sum())} labelled of {points.shape[0]}", legend=True)
    fig.tight_layout()
    fig.savefig(path, format="png", dpi=100)
    plt.close(fig)


def command_run(args):
    from ._validation import unlabelled_mask

    estimator = make_estimator(args)
    if args.plot is not None:
        from ._plots import require_matplotlib
        require_matplotlib()
    points, labels = read_points(args.points, args.label_column, args.delimiter)
    if args.labels is not None:
        labels = read_labels(args.labels, points.shape[0])
    if labels.shape[0] != points.shape[0]:
        raise CommandError(f"{labels.shape[0]} labels for {points.shape[0]} points")
    estimator.fit(points, labels)
    write_labels(args.output, estimator.transduction_)
    if args.plot is not None:
        plot_result(args.plot, points, estimator, ~unlabelled_mask(np.asarray(labels)))
    return 0


def command_demo(args):
    from ._demo import run_demo

    if not args.no_plot:
        from ._plots import require_matplotlib
        require_matplotlib()
    run_demo(args.output_dir, plot=not args.no_plot, out=sys.stdout)
    return 0


class _Bars:
    """One progress bar per running stage, shown once the stage has lasted a second."""

    def __init__(self, tqdm):
        self.tqdm = tqdm
        self.bars = {}

    def __call__(self, stage, done, total):
        bar = self.bars.get(stage)
        if bar is None:
            if done >= total:
                return
            bar = self.bars[stage] = self.tqdm(total=total, desc=stage, file=sys.stderr, delay=1.0,
                                               leave=False, position=len(self.bars), dynamic_ncols=True)
        bar.total = total
        bar.update(done - bar.n)
        if done >= total:
            bar.close()
            del self.bars[stage]

    def close(self):
        for bar in self.bars.values():
            bar.close()
        self.bars.clear()


def _progress_listener(quiet):
    if quiet or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return _Bars(tqdm)


def main(argv=None):
    """Run the command line; return the exit status."""
    from . import _progress

    bars = None
    try:
        args = build_parser().parse_args(argv)
        bars = _progress_listener(args.quiet)
        with warnings.catch_warnings(record=True) as caught, _progress.listening(bars):
            warnings.simplefilter("always")
            status = {"run": command_run, "demo": command_demo}[args.command](args)
        if bars is not None:
            bars.close()
        for w in caught:
            print(f"{PROG}: warning: {w.message}", file=sys.stderr)
        return status
    except KeyboardInterrupt:
        message, status = "interrupted", 130
    except BrokenPipeError:
        # The reader of stdout went away (`... | head`): stop quietly, and keep the
        # interpreter's final flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except CommandError as e:
        message, status = str(e), 2 if isinstance(e, UsageError) else 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        message, status = f"{where}{e.strerror or e}", 1
    except (ValueError, RuntimeError) as e:
        message, status = str(e) or type(e).__name__, 1
    except Exception as e:
        message, status = f"{type(e).__name__}: {e}", 1
    if bars is not None:
        bars.close()
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
