"""Command line: `python -m kestrovan_beta run|demo`, also installed as `kestrovan-beta`.

`run` labels the points of a CSV or .npy file from the labels of a few of them
and writes a label for every point; `demo` runs the demonstration. Every
failure ends in one line on stderr and a non-zero exit status; progress bars
appear on stderr only when it is a terminal and --quiet is not given.
"""

import argparse
import csv
import io
import os
import sys
import warnings

import numpy as np

PROG = "kestrovan_beta"
ALGORITHMS = ("tree", "knn", "dbscan", "auto")
# Label cells that mean "unlabelled" besides -1 (compared without case).
MISSING = frozenset({"", "na", "n/a", "nan", "-nan", "null", "<na>", "#n/a"})


class CommandError(Exception):
    """A failure to report as one line, without a traceback."""


class UsageError(CommandError):
    """A command line that does not parse (exit status 2)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def build_parser():
    from . import __version__

    parser = _Parser(prog=PROG, description="Semi-supervised clustering of the points in a file.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="{run,demo}")
    commands.required = True

    run = commands.add_parser("run", help="label the points of a CSV or .npy file",
                              description="Give every point of POINTS a label, from the few points that "
                              "carry one (-1, NA, nan or an empty field: unlabelled).")
    run.add_argument("points", metavar="POINTS", help="points, one per row: a CSV file or a .npy array")
    source = run.add_mutually_exclusive_group(required=True)
    source.add_argument("--labels", metavar="FILE", help="labels, one per point: a CSV/text file or a .npy array")
    source.add_argument("--label-column", metavar="COLUMN",
                        help="the column of POINTS that holds the labels: a 0-based index (negative counts "
                        "from the end) or a header name")
    run.add_argument("--algorithm", "-a", default="knn", choices=ALGORITHMS,
                     help="tree: cut a minimum spanning tree (SpanningTreeCut); knn: mutual nearest-neighbour "
                     "spreading (MutualKNNSpreading, the default); dbscan: seeded DBSCAN (SeededDBSCAN); "
                     "auto: the method and parameters that best recover labels held out in turn "
                     "(MethodChooser)")
    run.add_argument("--output", "-o", metavar="FILE",
                     help="where to write the labels: .npy, or CSV otherwise (default: CSV on stdout)")
    run.add_argument("--plot", metavar="FILE.png", help="draw the points coloured by their new label")
    run.add_argument("--delimiter", default=",", help="field separator of CSV input (default: ,)")
    run.add_argument("--standardize", action="store_true",
                     help="scale each coordinate to mean 0 and standard deviation 1 before the fit")
    run.add_argument("--metric", help="distance name (tree: scipy's pdist names, default euclidean; "
                     "dbscan: scikit-learn's BallTree names, default minkowski)")
    run.add_argument("--n-neighbors", type=int, metavar="K", help="knn: neighbours per point (default 7)")
    run.add_argument("--random-state", type=int, metavar="SEED",
                     help="seed of the order in which the method sees the points")
    run.add_argument("--eps", metavar="EPS", help="dbscan: neighbourhood radius, or auto (the default)")
    run.add_argument("--min-samples", type=int, metavar="M", help="dbscan: points that make a core point (default 5)")
    run.add_argument("--p", type=int, metavar="P", help="dbscan: power of the minkowski metric (default 2)")
    run.add_argument("--quiet", "-q", action="store_true",
                     help="no progress bars, and no line naming the method that auto chose")

    demo = commands.add_parser("demo", help="run the demonstration",
                               description="All three estimators, MethodChooser and LabelSpreading(kernel='knn') on five "
                               "data sets: a table on stdout and a picture grid.")
    demo.add_argument("--output-dir", default="demo_output", metavar="DIR",
                      help="folder for demo.png (default: demo_output)")
    demo.add_argument("--no-plot", action="store_true", help="print the table only")
    demo.add_argument("--quiet", "-q", action="store_true", help="no progress bars")
    return parser


# ---------------------------------------------------------------- reading

def _read_rows(path, delimiter, skip_blank=False):
    """The rows of a CSV file, and the number of the line each starts on.

    With `skip_blank`, a blank line (nothing, or only spaces) is skipped, as
    data frame readers skip it; a line of empty fields (",,") is a row."""
    rows, lines = [], []
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f, delimiter=delimiter)
            line = 1
            for row in reader:
                if not skip_blank or len(row) > 1 or (row and row[0].strip()):
                    rows.append(row)
                    lines.append(line)
                line = reader.line_num + 1
    except UnicodeDecodeError:
        raise CommandError(f"{path} is not a text (CSV) file") from None
    except csv.Error as e:
        raise CommandError(f"{path} is not readable as CSV: {e}") from None
    return rows, lines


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
    """Integers when every given label is one (1 and 1.0 alike), text otherwise.

    -1, empty cells and the usual spellings of a missing value (NA, nan, ...)
    mean unlabelled."""
    values = [v.strip() for v in values]
    values = ["-1" if v.lower() in MISSING else v for v in values]
    numbers = [_as_int(v) for v in values]
    if all(v is not None and -2**63 <= v < 2**63 for v in numbers):
        return np.array(numbers, dtype=np.int64)
    return np.array(values)


def _labels_from_array(array):
    """Labels of a .npy array: NaN (numbers) or a missing-value spelling (text) means unlabelled;
    numbers that are all integers become integers."""
    if array.dtype.kind in "US":
        return _labels_from_text(array.astype(str).tolist())
    if array.dtype.kind == "f":
        array = np.where(np.isnan(array), -1.0, array)
        if np.isfinite(array).all() and (array == np.round(array)).all() and np.abs(array).max(initial=0) < 2**63:
            return array.astype(np.int64)
    return array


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


class Table:
    """Points read from a file: coordinates, labels (or None), and names.

    `names` holds one name per coordinate column (its header, or "column j"
    with j its index in the file); `label_name` is the label column's header,
    or None.
    """

    def __init__(self, points, labels, names, label_name=None):
        self.points, self.labels, self.names, self.label_name = points, labels, names, label_name


def read_points(path, label_column, delimiter):
    """The points of `path`, with the labels of its `label_column` (None when not asked for)."""
    if path.lower().endswith(".npy"):
        array = _load_npy(path)
        if array.ndim != 2 or array.dtype.kind not in "biuf":
            raise CommandError(f"{path} must hold a two-dimensional array of numbers, got "
                               f"{array.ndim} dimension(s) of {array.dtype}")
        names = [f"column {i}" for i in range(array.shape[1])]
        if label_column is None:
            return Table(array, None, names)
        j = _column_index(label_column, None, array.shape[1], path)
        return Table(np.delete(array, j, axis=1), _labels_from_array(array[:, j]), names[:j] + names[j + 1:])
    rows, lines = _read_rows(path, delimiter, skip_blank=True)
    while rows and not any(field.strip() for field in rows[-1]):
        rows.pop()
    if not rows:
        raise CommandError(f"{path} holds no rows")
    width = len(rows[0])
    j = None if label_column is None else _column_index(label_column, rows[0], width, path)
    header = None
    if any(not _is_number(v) for i, v in enumerate(rows[0]) if i != j):
        header, rows, lines = rows[0], rows[1:], lines[1:]
        if not rows:
            raise CommandError(f"{path} holds a header row and no points")
    if label_column is not None and header is not None:
        j = _column_index(label_column, header, width, path)
    for r, row in enumerate(rows):
        if len(row) != width:
            raise CommandError(f"{path}, line {lines[r]}: expected {width} fields, found {len(row)}")
    labels = None if j is None else [row[j] for row in rows]
    body = rows if j is None else [row[:j] + row[j + 1:] for row in rows]
    try:
        points = np.array(body, dtype=np.float64).reshape(len(rows), width - (j is not None))
    except ValueError:
        for r, row in enumerate(body):
            for value in row:
                if not _is_number(value):
                    raise CommandError(f"{path}, line {lines[r]}: {value!r} is not a number") from None
        raise
    if points.shape[1] == 0:
        raise CommandError(f"{path} holds no point coordinates besides the label column")
    names = [h.strip() for h in header] if header is not None else [f"column {i}" for i in range(width)]
    label_name = names[j] if j is not None and header is not None else None
    if j is not None:
        names = names[:j] + names[j + 1:]
    return Table(points, None if labels is None else _labels_from_text(labels), names, label_name)


def read_labels(path, n):
    """One label per point from `path`, and the name in its header line (or None).

    A .npy array, or one label per line; a header line is skipped when the
    file has one line more than there are points."""
    if path.lower().endswith(".npy"):
        array = _load_npy(path)
        if array.ndim == 2 and array.shape[1] == 1:
            array = array[:, 0]
        if array.ndim != 1:
            raise CommandError(f"{path} must hold a one-dimensional array of labels, got shape {array.shape}")
        return _labels_from_array(array), None
    rows, _ = _read_rows(path, ",")
    while len(rows) > n and not any(f.strip() for f in rows[-1]):
        rows.pop()
    name = None
    if len(rows) == n + 1:
        name, rows = (rows[0][0].strip() if rows[0] else None), rows[1:]
    return _labels_from_text([row[0] if row else "" for row in rows]), name or None


# ---------------------------------------------------------------- running

def make_estimator(args):
    from ._chooser import MethodChooser
    from ._estimators import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut

    given = {name: getattr(args, name) for name in ("metric", "n_neighbors", "random_state", "eps",
                                                    "min_samples", "p")
             if getattr(args, name) is not None}
    allowed = {"tree": {"metric"}, "knn": {"n_neighbors"}, "dbscan": {"eps", "min_samples", "metric", "p"},
               "auto": set()}[args.algorithm] | {"random_state"}
    for name in given:
        if name not in allowed:
            raise CommandError(f"--{name.replace('_', '-')} does not apply to --algorithm {args.algorithm}")
    if "eps" in given and given["eps"] != "auto":
        try:
            given["eps"] = float(given["eps"])
        except ValueError:
            raise CommandError(f"--eps must be a number or auto, got {given['eps']!r}") from None
    cls = {"tree": SpanningTreeCut, "knn": MutualKNNSpreading, "dbscan": SeededDBSCAN,
           "auto": MethodChooser}[args.algorithm]
    return cls(**given)


def check_writable(path, option):
    """Refuse, before any work, a file that cannot be written: a folder, or one in a missing or
    read-only folder."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise CommandError(f"{option} {path}: is a folder, not a file")
    if not os.path.isdir(folder):
        raise CommandError(f"{option} {path}: no such folder {folder}")
    if not os.access(path if os.path.exists(path) else folder, os.W_OK):
        raise CommandError(f"{option} {path}: permission denied")


def write_labels(path, labels, name):
    """The labels as .npy, or as CSV (on stdout when `path` is None) under the header `name`."""
    if path is not None and path.lower().endswith(".npy"):
        if labels.dtype.kind == "O":
            labels = labels.astype(str)
        np.save(path, labels, allow_pickle=False)
        return
    rows = [[name]] + [[value] for value in labels.tolist()]
    if path is None:
        csv.writer(sys.stdout, lineterminator="\n").writerows(rows)
        sys.stdout.flush()
        return
    with open(path, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\n").writerows(rows)


def describe_method(estimator):
    """The class name of `estimator` and its parameters (seed and threads aside), floats to 4 digits:
    "SeededDBSCAN(eps=0.1531, metric='minkowski', min_samples=5, p=2)"."""
    params = [f"{k}={v:.4g}" if isinstance(v, float) else f"{k}={v!r}"
              for k, v in estimator.get_params(deep=False).items() if k not in ("random_state", "n_jobs")]
    return f"{type(estimator).__name__}({', '.join(params)})"


def method_title(estimator):
    """What labelled the points: the estimator's class name, or the method a chooser chose (two lines)."""
    chosen = getattr(estimator, "best_estimator_", None)
    if chosen is None:
        return type(estimator).__name__
    return f"{describe_method(chosen)}\nchosen by {type(estimator).__name__}"


def render_plot(table, points, estimator, labelled):
    """The PNG bytes of the points coloured by their new label (drawn in memory)."""
    from ._plots import draw_labels, project_2d, require_matplotlib

    plt = require_matplotlib()
    shown = table.points if table.points.shape[1] <= 2 else points
    projected, axis_names = project_2d(shown, table.names)
    fig, ax = plt.subplots(figsize=(7.5, 5))
    try:
        draw_labels(ax, projected, estimator.transduction_, estimator.classes_, labelled,
                    f"{method_title(estimator)}: {len(estimator.classes_)} classes, "
                    f"{int(labelled.sum())} labelled of {points.shape[0]}", legend=True, axis_names=axis_names)
        buffer = io.BytesIO()
        fig.savefig(buffer, format="png", dpi=100, bbox_inches="tight")
    finally:
        plt.close(fig)
    return buffer.getvalue()


def command_run(args):
    from ._validation import unlabelled_mask

    if args.plot is not None and not args.plot.lower().endswith(".png"):
        raise CommandError(f"--plot {args.plot}: the picture is written as PNG; give a name ending in .png")
    if args.plot is not None and args.output is not None and \
            os.path.abspath(args.plot) == os.path.abspath(args.output):
        raise CommandError(f"--plot and --output name the same file, {args.plot}")
    estimator = make_estimator(args)
    for option, path in (("--output", args.output), ("--plot", args.plot)):
        if path is not None:
            check_writable(path, option)
    if args.plot is not None:
        from ._plots import require_matplotlib
        require_matplotlib()
    table = read_points(args.points, args.label_column, args.delimiter)
    labels, name = table.labels, table.label_name
    if args.labels is not None:
        labels, name = read_labels(args.labels, table.points.shape[0])
    points = table.points
    if labels.shape[0] != points.shape[0]:
        raise CommandError(f"{labels.shape[0]} labels for {points.shape[0]} points")
    if args.standardize:
        from sklearn.preprocessing import StandardScaler
        points = StandardScaler().fit_transform(points)
    estimator.fit(points, labels)
    if hasattr(estimator, "best_estimator_") and not args.quiet:
        score = estimator.best_score_
        how = f"held-out score {score:.3f}" if score == score else "untested: no class has two labelled points"
        print(f"{PROG}: chose {describe_method(estimator.best_estimator_)}, {how}", file=sys.stderr, flush=True)
    picture = None
    if args.plot is not None:
        picture = render_plot(table, points, estimator, ~unlabelled_mask(np.asarray(labels)))
    write_labels(args.output, estimator.transduction_, name or "label")
    if picture is not None:
        with open(args.plot, "wb") as f:
            f.write(picture)
    return 0


def command_demo(args):
    from ._demo import run_demo

    if not args.no_plot:
        from ._plots import require_matplotlib
        require_matplotlib()
    run_demo(args.output_dir, plot=not args.no_plot, out=sys.stdout)
    return 0


def _progress_listener(quiet):
    if quiet or not sys.stderr.isatty():
        return None
    from ._progress import ProgressBars
    try:
        return ProgressBars()
    except RuntimeError:  # no tqdm: no bars
        return None


def main(argv=None):
    """Run the command line; return the exit status."""
    from . import _progress

    bars = None
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as e:  # --help and --version: printed, nothing to run
            return e.code or 0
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
