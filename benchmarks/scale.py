"""How the estimators grow from 10**5 to 10**7 points (on demand, not in CI).

    python benchmarks/scale.py [--sizes 1e5,1e6,1e7] [--fits NAME,...] [--timeout SECONDS]

Data: blobs around 10 centres in 8 dimensions (3 for the "3-D" fits), 10% of
the points uniform noise over the blobs' box (their class is the nearest
centre), 1% of the points labelled. Each fit runs in a child process of its
own, so its peak memory is its own: the peak resident set during the fit
(VmHWM, reset just before it) less the resident set before it, i.e. what the
fit adds to the points the caller already holds. The peer,
scikit-learn's LabelSpreading(kernel="knn", n_neighbors=7), runs beside
them in the same run.

Printed per fit: seconds, peak GiB, accuracy on the unlabelled points,
microseconds per point, and how the time grew from the previous size
(ratio of times, for the ratio of sizes given in the header).
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (dimensions, how the estimator is made, largest size run by default)
FITS = {
    "MutualKNNSpreading": (8, "MutualKNNSpreading(random_state=0)", 10**7),
    "SeededDBSCAN(eps=auto)": (8, "SeededDBSCAN(random_state=0)", 10**6),
    "SeededDBSCAN(eps=~30 nbrs)": (8, "SeededDBSCAN(eps=EPS30, random_state=0)", 10**7),
    "SpanningTreeCut 3-D": (3, "SpanningTreeCut(random_state=0)", 10**7),
    "SpanningTreeCut": (8, "SpanningTreeCut(random_state=0)", 10**6),
    "LabelSpreading knn (peer)": (8, "LabelSpreading(kernel='knn', n_neighbors=7)", 10**6),
}


def blobs(n, d, seed=0):
    """Points, their true classes, and the labels the fit gets (1% labelled, -1 elsewhere)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10.0, 10.0, size=(10, d))
    noise = n // 10
    truth = rng.integers(0, 10, n)
    X = centres[truth] + rng.normal(size=(n, d))
    lo, hi = X.min(axis=0), X.max(axis=0)
    X[:noise] = rng.uniform(lo, hi, size=(noise, d))
    for start in range(0, noise, 1 << 18):  # the noise's class: the nearest centre
        block = X[start:start + (1 << 18)]
        truth[start:start + block.shape[0]] = np.argmin(
            ((block[:, None, :] - centres[None]) ** 2).sum(axis=2), axis=1)
    y = np.full(n, -1)
    labelled = rng.choice(n, n // 100, replace=False)
    y[labelled] = truth[labelled]
    return X, truth, y


def eps_for(X, neighbours=30, sample=2000):
    """A radius holding about `neighbours` points around a point (the median over a sample)."""
    import numpy as np
    from scipy.spatial import KDTree

    rng = np.random.default_rng(1)
    tree = KDTree(X)
    dist, _ = tree.query(X[rng.choice(X.shape[0], sample, replace=False)], k=neighbours + 1, workers=-1)
    return float(np.median(dist[:, -1]))


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def child(name, n):
    """One fit, in this process; prints a JSON line of its figures."""
    sys.path.insert(0, os.path.dirname(HERE))
    import numpy as np  # noqa: F401
    from sklearn.semi_supervised import LabelSpreading  # noqa: F401

    from kestrovan_beta import MutualKNNSpreading, SeededDBSCAN, SpanningTreeCut  # noqa: F401

    d, make, _ = FITS[name]
    X, truth, y = blobs(n, d)
    EPS30 = eps_for(X) if "EPS30" in make else None  # noqa: N806, F841
    estimator = eval(make)
    with open("/proc/self/clear_refs", "w") as f:  # the peak starts afresh here
        f.write("5")
    before = _status_kib("VmRSS")
    start = time.perf_counter()
    estimator.fit(X, y)
    seconds = time.perf_counter() - start
    peak = _status_kib("VmHWM") - before
    labels = estimator.transduction_
    hidden = y == -1
    print(json.dumps({"seconds": seconds, "peak_gib": peak / 2**20,
                      "accuracy": float((labels[hidden] == truth[hidden]).mean()),
                      "eps": None if EPS30 is None else EPS30}))


def run(name, n, timeout):
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name, str(n)],
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"timeout": timeout}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e5,1e6,1e7", help="point counts, comma separated")
    parser.add_argument("--fits", default=",".join(FITS), help="fits to run, comma separated: " + ", ".join(FITS))
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds a fit may take")
    parser.add_argument("--all-sizes", action="store_true",
                        help="also the sizes above each fit's default largest (SeededDBSCAN eps=auto, "
                             "SpanningTreeCut 8-D and the peer stop at 10**6 by default)")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child(args.child[0], int(args.child[1]))
    sizes = sorted(int(float(s)) for s in args.sizes.split(","))
    names = [s.strip() for s in args.fits.split(",")]
    for name in names:
        if name not in FITS:
            parser.error(f"unknown fit {name!r}; choose from: {', '.join(FITS)}")
    print(f"# scale benchmark: 8-D blobs (3-D where named), 10 centres, 10% noise, 1% labelled; "
          f"{os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f} at start")
    print(f"{'fit':28} {'points':>10} {'seconds':>9} {'peak GiB':>9} {'accuracy':>9} "
          f"{'us/point':>9} {'time growth':>12}")
    for name in names:
        previous = None
        for n in sizes:
            if n > FITS[name][2] and not args.all_sizes:
                continue
            r = run(name, n, args.timeout)
            if "seconds" not in r:
                note = f"over {r['timeout']:.0f} s" if "timeout" in r else r["error"][:60]
                print(f"{name:28} {n:>10} {note}", flush=True)
                previous = None
                continue
            growth = ""
            if previous is not None:
                growth = f"{r['seconds'] / previous[1]:.1f}x / {n // previous[0]}x"
            print(f"{name:28} {n:>10} {r['seconds']:>9.1f} {r['peak_gib']:>9.2f} {r['accuracy']:>9.3f} "
                  f"{1e6 * r['seconds'] / n:>9.2f} {growth:>12}", flush=True)
            previous = (n, r["seconds"])
    print(f"# load average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main(sys.argv[1:])
