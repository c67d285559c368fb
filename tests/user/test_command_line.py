"""The command line on small files: reading, writing, plotting, and one-line errors."""

import subprocess
import sys

import numpy as np
import pytest

import kestrovan_beta
from kestrovan_beta import MethodChooser, _demo
from kestrovan_beta.__main__ import main


@pytest.fixture
def files(tmp_path, three_blobs):
    """The three groups as a CSV with a header and a label column, and as .npy points plus a labels file."""
    X, y, truth = three_blobs
    text = ["a" if v == 7 else "b" if v == 3 else "c" if v == 11 else "" for v in y]
    rows = ["x,y,kind"] + [f"{p[0]},{p[1]},{t}" for p, t in zip(X, text)]
    (tmp_path / "points.csv").write_text("\n".join(rows) + "\n")
    np.save(tmp_path / "points.npy", X)
    (tmp_path / "labels.csv").write_text("\n".join(str(v) for v in y) + "\n")
    np.save(tmp_path / "labels.npy", y)
    np.save(tmp_path / "with_labels.npy", np.c_[X, y.astype(float)])
    return tmp_path, truth, np.array(["a" if v == 7 else "b" if v == 3 else "c" for v in truth])


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("algorithm", ["tree", "knn", "dbscan", "auto"])
def test_csv_with_a_named_label_column_to_stdout(files, capsys, algorithm):
    d, _, text_truth = files
    status, out, err = run(capsys, "run", d / "points.csv", "--label-column", "kind", "-a", algorithm)
    assert status == 0 and err == ("" if algorithm != "auto" else err)
    assert out.split() == ["kind"] + list(text_truth)


def test_auto_names_the_chosen_method_on_stderr_and_in_the_plot(files, capsys, monkeypatch, three_blobs):
    from kestrovan_beta import _plots

    d, _, _ = files
    titles, original = [], _plots.draw_labels
    monkeypatch.setattr(_plots, "draw_labels", lambda ax, *a, **k: titles.append(a[4]) or original(ax, *a, **k))
    argv = ["run", d / "points.csv", "--label-column", "kind", "-a", "auto", "--random-state", "0", "-o", d / "o.csv"]
    status, out, err = run(capsys, *argv, "--plot", d / "p.png")
    assert status == 0 and out == ""
    name = "MutualKNNSpreading(n_neighbors=10)"  # the seed and the threads left out
    assert MethodChooser(random_state=0).fit(*three_blobs[:2]).best_params_["n_neighbors"] == 10
    assert err == f"kestrovan_beta: chose {name}, held-out score 1.000\n"
    assert titles == [f"{name}\nchosen by MethodChooser: 3 classes, 6 labelled of 90"]
    assert run(capsys, *argv, "--quiet") == (0, "", "")


def test_blank_lines_in_a_csv_are_skipped(tmp_path, capsys, three_blobs):
    X, y, truth = three_blobs
    rows = [f"{p[0]},{p[1]},{v}" for p, v in zip(X, y)]
    rows[10:10] = ["", "   "]
    (tmp_path / "gaps.csv").write_text("x,y,label\n\n" + "\n".join(rows) + "\n\n\n")
    status, out, err = run(capsys, "run", tmp_path / "gaps.csv", "--label-column", "label", "-a", "tree")
    assert (status, err) == (0, "") and out.split() == ["label"] + [str(v) for v in truth]
    # Error lines still count the lines of the file: the bad value is on line 2 + 1 + 2 + 20.
    rows[22] = "1.0,oops,-1"
    (tmp_path / "gaps.csv").write_text("x,y,label\n\n" + "\n".join(rows) + "\n")
    status, _, err = run(capsys, "run", tmp_path / "gaps.csv", "--label-column", "label")
    assert status == 1 and "gaps.csv, line 25: 'oops' is not a number" in err


@pytest.mark.parametrize("points, source, output", [
    ("points.npy", ["--labels", "labels.npy", "-a", "tree", "--random-state", "1"], "out.npy"),
    ("points.npy", ["--labels", "labels.csv"], "out.csv"),
    ("with_labels.npy", ["--label-column", "-1"], "out.npy"),
    ("points.csv", ["--label-column", "2", "--random-state", "3", "--n-neighbors", "5"], "out.csv"),
])
def test_files_in_and_out(files, capsys, points, source, output):
    d, truth, text_truth = files
    status, out, err = run(capsys, "run", d / points, *[d / s if s.startswith("labels") else s for s in source],
                           "-o", d / output)
    assert (status, out, err) == (0, "", "")
    expected = text_truth if points == "points.csv" else truth
    if output.endswith(".npy"):
        got = np.load(d / output)
    else:
        header, *got = (d / output).read_text().split()
        assert header == ("kind" if points == "points.csv" else "label")
        got = np.array(got, dtype=expected.dtype)
    assert list(got) == list(expected)


@pytest.mark.parametrize("lines, expected", [
    (["2", "", "-1", "7"], [2, 2, 2, 7]),
    (["2.0", "-1.0", "", "7.0"], [2, 2, 2, 7]),
    (["cat", "", "-1", "dog"], ["cat", "cat", "cat", "dog"]),
    (["1", "NA", "1.0", "7"], [1, 1, 1, 7]),
    (["1.0", "nan", "NaN", "7"], [1, 1, 1, 7]),
    (["cat", "NA", "nan", "dog"], ["cat", "cat", "cat", "dog"]),
    (np.array([1.0, np.nan, 1.0, 7.0]), [1, 1, 1, 7]),
    (np.array(["1", "NA", "1.0", "7"]), [1, 1, 1, 7]),
])
def test_labels_file_forms(tmp_path, capsys, lines, expected):
    """-1, empty, NA and nan cells are unlabelled; 1 and 1.0 are one class."""
    np.save(tmp_path / "p.npy", np.array([[0.0], [0.1], [0.2], [5.0]]))
    if isinstance(lines, np.ndarray):
        labels = tmp_path / "l.npy"
        np.save(labels, lines)
    else:
        labels = tmp_path / "l.csv"
        labels.write_text("\n".join(lines) + "\n")
    status, out, err = run(capsys, "run", tmp_path / "p.npy", "--labels", labels, "-a", "tree")
    assert (status, err) == (0, "") and out.split() == ["label"] + [str(v) for v in expected]


def test_label_column_with_missing_cells_keeps_numbers(tmp_path, capsys):
    (tmp_path / "p.csv").write_text("x,class\n0.0,1\n0.1,NA\n0.2,\n0.3,1.0\n5.0,2\n5.1,nan\n")
    status, out, err = run(capsys, "run", tmp_path / "p.csv", "--label-column", "class", "-a", "tree")
    assert (status, err) == (0, "") and out.split() == ["class", "1", "1", "1", "1", "2", "2"]


def test_version(capsys):
    assert run(capsys, "--version") == (0, f"kestrovan_beta {kestrovan_beta.__version__}\n", "")


def test_standardize_scales_each_coordinate(tmp_path, capsys):
    """Two groups apart along x only, with y a thousand times wider: only scaled data separates them."""
    rng = np.random.default_rng(0)
    x = np.r_[rng.normal(0.0, 0.05, 60), rng.normal(1.0, 0.05, 60)]
    X = np.c_[x, rng.uniform(0, 1000, 120)]
    y = np.full(120, -1)
    y[[0, 1, 60, 61]] = [0, 0, 1, 1]
    np.save(tmp_path / "p.npy", np.c_[X, y])
    truth = np.repeat([0, 1], 60)
    for option, perfect in (([], False), (["--standardize"], True)):
        status, out, err = run(capsys, "run", tmp_path / "p.npy", "--label-column", "2", "-a", "tree", *option)
        assert (status, err) == (0, "")
        assert (np.array(out.split()[1:], dtype=int) == truth).all() == perfect


def test_plot_writes_a_png(files, capsys):
    d, _, _ = files
    status, _, err = run(capsys, "run", d / "points.csv", "--label-column", "kind", "--plot", d / "out.png", "-o",
                         d / "o.csv")
    assert status == 0 and err == ""
    data = (d / "out.png").read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 2000


@pytest.mark.parametrize("plot", ["nowhere/out.png", "out.PNG/"])
def test_a_bad_plot_path_writes_nothing(files, capsys, plot):
    d, _, _ = files
    (d / "out.PNG").mkdir()
    status, out, err = run(capsys, "run", d / "points.csv", "--label-column", "kind", "-o", d / "o.csv",
                           "--plot", str(d / plot).rstrip("/"))
    assert (status, out) == (1, "") and "--plot" in err
    assert not (d / "o.csv").exists()


@pytest.mark.parametrize("argv, message, status", [
    (["run", "missing.csv", "--labels", "labels.csv"], "missing.csv: No such file or directory", 1),
    (["run", "bad.csv", "--label-column", "2"], "bad.csv, line 2: 'oops' is not a number", 1),
    (["run", "ragged.csv", "--label-column", "2"], "ragged.csv, line 2: expected 3 fields, found 2", 1),
    (["run", "bin.csv", "--label-column", "0"], "bin.csv is not a text (CSV) file", 1),
    (["run", "points.npy", "--labels", "short.csv"], "labels has 5 entries|5 labels for 90 points", 1),
    (["run", "labels.npy", "--labels", "labels.csv"], "must hold a two-dimensional array", 1),
    (["run", "points.csv", "--label-column", "nope"], "no such column in", 1),
    (["run", "points.csv", "--label-column", "kind", "-a", "spectral"], "invalid choice: 'spectral'", 2),
    (["run", "points.csv", "--label-column", "kind", "--eps", "1"], "--eps does not apply to --algorithm knn", 1),
    (["run", "points.csv", "--label-column", "kind", "-a", "dbscan", "--eps", "wide"], "--eps must be a number", 1),
    (["run", "points.csv", "--label-column", "kind", "--n-neighbors", "500"], "n_neighbors=500 needs more", 1),
    (["run", "points.csv"], "one of the arguments --labels --label-column is required", 2),
    (["fly"], "invalid choice: 'fly'", 2),
    (["run", "missing.csv", "--labels", "labels.csv", "--plot", "out.jpg"], "give a name ending in .png", 1),
    (["run", "missing.csv", "--labels", "labels.csv", "--plot", "nowhere/out.png"], "no such folder", 1),
    (["run", "missing.csv", "--labels", "labels.csv", "-o", "nowhere/out.csv"], "no such folder", 1),
])
def test_errors_are_one_line(files, capsys, argv, message, status):
    d, _, _ = files
    (d / "bad.csv").write_text("1,2,0\n3,oops,1\n")
    (d / "ragged.csv").write_text("1,2,0\n3,1\n")
    (d / "bin.csv").write_bytes(b"\xff\xfe\x00\x81" * 10)
    (d / "short.csv").write_text("0\n1\n-1\n-1\n1\n")
    argv = [str(d / a) if (d / a).exists() or a.startswith(("missing", "nowhere")) else a for a in argv]
    got, out, err = run(capsys, *argv)
    assert got == status and out == ""
    assert err.count("\n") == 1 and err.startswith("kestrovan_beta: error: ")
    assert any(m in err for m in message.split("|")), err


def test_unreached_points_are_reported_as_a_warning_line(tmp_path, capsys):
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(size=(40, 2)), rng.normal(size=(25, 2)) + 1000.0])
    y = np.full(65, -1)
    y[:3] = [4, 9, 4]
    np.save(tmp_path / "p.npy", np.c_[X, y])
    status, out, err = run(capsys, "run", tmp_path / "p.npy", "--label-column", "2", "--n-neighbors", "3")
    assert status == 0 and out.split()[41:] == ["-1"] * 25
    assert err.startswith("kestrovan_beta: warning: ") and "larger n_neighbors" in err and err.count("\n") == 1


def test_module_entry_point_and_quiet_stderr(files):
    d, _, text_truth = files
    done = subprocess.run([sys.executable, "-m", "kestrovan_beta", "run", str(d / "points.csv"), "--label-column",
                           "kind", "-a", "dbscan"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.split() == ["kind"] + list(text_truth)
    failed = subprocess.run([sys.executable, "-m", "kestrovan_beta", "run", str(d / "none.csv"), "--labels", "x"],
                            capture_output=True, text=True, timeout=120)
    assert failed.returncode == 1 and "Traceback" not in failed.stderr and failed.stderr.count("\n") == 1


def test_demo_table_and_picture(monkeypatch, tmp_path, capsys, three_blobs):
    X, _, truth = three_blobs
    monkeypatch.setattr(_demo, "demo_data", lambda: iter([("groups", X, truth)]))
    status, out, err = run(capsys, "demo", "--output-dir", tmp_path / "pictures")
    assert status == 0 and err == ""
    header, rule, row, blank, picture = out.splitlines()
    assert header.split(" | ")[:4] == ["data set", "points", "classes", "labelled"]
    assert row.startswith("groups") and row.count(" s)") == 5
    assert header.split(" | ")[-1] == "choice" and row.split(" | ")[-1].startswith(("knn", "dbscan", "tree"))
    assert (tmp_path / "pictures" / "demo.png").read_bytes()[:4] == b"\x89PNG"


def test_progress_reaches_one_bar_per_stage(three_blobs):
    """Reports of a fit open a bar per stage, advance it, and close it when the stage is done."""
    from kestrovan_beta import ProgressBars, SeededDBSCAN, progress

    events = []

    class FakeBar:
        def __init__(self, total, desc, **kwargs):
            self.n, self.total, self.desc = 0, total, desc
            events.append(("open", desc, total))

        def update(self, k):
            self.n += k

        def close(self):
            events.append(("close", self.desc, self.n))

    bars = ProgressBars(FakeBar)
    with progress(bars):
        SeededDBSCAN().fit(*three_blobs[:2])
    eps = [e for e in events if e[1] == "choosing eps"]
    assert eps == [("open", "choosing eps", eps[0][2]), ("close", "choosing eps", eps[0][2])]
    assert eps[0][2] > 1 and not bars.bars
    # each trial run of the chain reports its own steps, opened and closed in turn
    chain = [e for e in events if e[1] == "seeded DBSCAN"]
    assert chain and chain[-1] == ("close", "seeded DBSCAN", 2)
    count = len(events)
    SeededDBSCAN().fit(*three_blobs[:2])  # nobody listening: nothing reported
    assert len(events) == count


@pytest.mark.parametrize("argv", [["run", "points.csv", "--label-column", "kind", "--plot", "x.png"], ["demo"]])
def test_plots_without_matplotlib_fail_before_any_work(files, capsys, monkeypatch, argv):
    d, _, _ = files
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setattr(_demo, "run_demo", lambda *a, **k: pytest.fail("the demonstration ran"))
    status, out, err = run(capsys, *[d / a if a.endswith(".csv") else a for a in argv])
    assert (status, out) == (1, "")
    assert err == "kestrovan_beta: error: plots need matplotlib: pip install 'kestrovan_beta[cli]'\n"


@pytest.mark.parametrize("n", [1, 9, 10, 15, 18, 19, 40])
def test_class_colours_are_distinct_and_never_grey(n):
    from kestrovan_beta._plots import class_colours

    rgb = class_colours(n)[:, :3]
    assert rgb.shape == (n, 3) and np.unique(rgb.round(3), axis=0).shape[0] == n
    assert (rgb.max(axis=1) - rgb.min(axis=1) > 0.1).all()  # grey has equal channels


@pytest.mark.parametrize("points, extra, axes", [
    ("points.csv", ["--label-column", "kind"], ("x", "y")),
    ("with_labels.npy", ["--label-column", "2"], ("column 0", "column 1")),
    ("wide.csv", ["--label-column", "0"], ("PCA 1 (", "PCA 2 (")),
])
def test_plot_axes_and_legend_outside(files, capsys, monkeypatch, points, extra, axes):
    from kestrovan_beta import _plots

    d, _, _ = files
    rng = np.random.default_rng(0)
    (d / "wide.csv").write_text("\n".join(f"{c},{a},{b},{a - b}" for c, (a, b) in
                                          zip([0, 1] + [-1] * 28, rng.normal(size=(30, 2)))) + "\n")
    seen, original = {}, _plots.draw_labels

    def draw(ax, *args, **kwargs):
        original(ax, *args, **kwargs)
        seen.update(x=ax.get_xlabel(), y=ax.get_ylabel(), axes=ax.get_window_extent(),
                    legend=ax.get_legend().get_window_extent())

    monkeypatch.setattr(_plots, "draw_labels", draw)
    status, _, err = run(capsys, "run", d / points, *extra, "-a", "tree", "--plot", d / "p.png", "-o", d / "o.npy")
    assert (status, err) == (0, "")
    assert seen["x"].startswith(axes[0]) and seen["y"].startswith(axes[1])
    if axes[0] == "PCA 1 (":
        shares = [float(seen[a].split("(")[1].split("%")[0]) for a in "xy"]
        assert shares[0] >= shares[1] > 0 and sum(shares) == pytest.approx(100, abs=0.2)  # rank 2 data
    assert seen["legend"].x0 >= seen["axes"].x1  # the legend stands clear of the points
